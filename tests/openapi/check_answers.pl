#!/usr/bin/perl
# Checks the HIS API description and, optionally, recorded answers of the
# running gateway against it.
#
#   check_answers.pl OPENAPI.yaml                 the document is valid OpenAPI 3.0 and its
#                                                 examples fit their schemas
#   check_answers.pl OPENAPI.yaml EXCHANGES.json  ... and every exchange matches it
#
# EXCHANGES.json is an array of {"method", "target", "status", "contentType",
# "body"} (target with its query, body as text). An exchange matches when its
# path (after the gateway's own matching: any letter case, one trailing slash
# dropped; any other path is /{unrouted}) has an operation for the method, the
# status is documented for it (exactly, or as 4XX/5XX), the content type is one
# the response lists (none when it lists none) and the body fits its schema.
#
# Exit 0 when everything matches, 1 with one complaint a line otherwise, 2 when
# the validator (Debian: libjson-validator-perl, libyaml-libyaml-perl) is
# missing or the arguments are wrong. Nothing is fetched from the network: the
# OpenAPI 3.0 schema comes with the Debian package.
use strict;
use warnings;

for my $module (qw(JSON::Validator::Schema::OpenAPIv3 YAML::XS JSON::PP)) {
  next if eval "require $module; 1";
  print STDERR "missing Perl module $module (Debian: libjson-validator-perl libyaml-libyaml-perl)\n";
  exit 2;
}

my ($documentPath, $exchangesPath) = @ARGV;
if (!defined $documentPath || @ARGV > 2) {
  print STDERR "usage: $0 OPENAPI.yaml [EXCHANGES.json]\n";
  exit 2;
}

my @complaints;
my $schema = eval {
  no warnings qw(once);
  local $YAML::XS::Boolean = 'JSON::PP';  # true/false as JSON booleans, as the OpenAPI schema wants
  my $document = YAML::XS::LoadFile($documentPath);
  my $s = JSON::Validator::Schema::OpenAPIv3->new($document);
  push @complaints, map {"$documentPath: $_"} @{$s->errors};
  $s->coerce({});  # answers are JSON: "409" is not the integer 409
  $s;
};
if (!$schema) {
  print "$documentPath: $@";
  exit 1;
}

push @complaints, map {"$documentPath: $_"} checkExamples($schema, $schema->data, '') unless @complaints;

if (defined $exchangesPath && !@complaints) {
  open my $fh, '<:raw', $exchangesPath or die "$exchangesPath: $!\n";
  my $exchanges = JSON::PP->new->utf8->decode(do { local $/; <$fh> });
  push @complaints, checkExchange($schema, $_) for @$exchanges;
}

print "$_\n" for @complaints;
exit(@complaints ? 1 : 0);

# Every example fits the schema it illustrates: a media type's or a
# parameter's `example` and `examples` fit its `schema`, a schema's `example`
# fits that schema. (The OpenAPI schema does not check this.)
sub checkExamples {
  my ($schema, $node, $pointer) = @_;
  my @errors;
  if (ref $node eq 'HASH') {
    my $target = exists $node->{schema} ? $node->{schema} : $node;
    my @examples = exists $node->{example} ? (['example', $node->{example}]) : ();
    if (exists $node->{schema} && ref $node->{examples} eq 'HASH') {
      push @examples, map { ["examples/$_", $node->{examples}{$_}{value}] } sort keys %{$node->{examples}};
    }
    for my $example (@examples) {
      my ($where, $value) = @$example;
      push @errors, map {"$pointer/$where does not fit its schema: $_"} $schema->validate($value, $target);
    }
    for my $key (sort keys %$node) {
      next if $key eq 'example' || $key eq 'examples';
      (my $escaped = $key) =~ s/~/~0/g;
      $escaped =~ s{/}{~1}g;
      push @errors, checkExamples($schema, $node->{$key}, "$pointer/$escaped");
    }
  } elsif (ref $node eq 'ARRAY') {
    push @errors, checkExamples($schema, $node->[$_], "$pointer/$_") for 0 .. $#$node;
  }
  return @errors;
}

# The documented path that a request path is answered by.
sub documentedPath {
  my ($schema, $path) = @_;
  my $key = lc $path;
  $key =~ s{(?<=.)/$}{};
  return exists $schema->get('/paths')->{$key} ? $key : '/{unrouted}';
}

sub checkExchange {
  my ($schema, $exchange) = @_;
  my ($method, $target, $status) = @$exchange{qw(method target status)};
  my $body = $exchange->{body} // '';
  my $contentType = lc($exchange->{contentType} // '');
  $contentType =~ s/\s*;.*//;
  my $what = "$method $target -> $status";

  (my $requestPath = $target) =~ s/\?.*//s;
  my $path = documentedPath($schema, $requestPath);
  my $operation = $schema->get(['paths', $path, lc $method]);
  return "$what: $path has no $method operation" unless $operation;

  # get() follows $refs on the way, which a plain hash walk would not.
  my $key = defined $schema->get(['paths', $path, lc $method, 'responses', $status]) ? $status
    : substr($status, 0, 1) . 'XX';
  my $response = $schema->get(['paths', $path, lc $method, 'responses', $key]);
  return "$what: status $status is not documented for $method $path" unless defined $response;

  my @mediaTypes = sort keys %{$schema->get(['paths', $path, lc $method, 'responses', $key, 'content']) || {}};
  if (!@mediaTypes) {
    return "$what: documented without content, but answered '$contentType'" if $contentType ne '';
    return "$what: documented without content, but answered a body" if $body ne '';
    return;
  }
  return "$what: content type '$contentType' is not one of @mediaTypes" unless grep { $_ eq $contentType } @mediaTypes;
  return "$what: HEAD answered with a body" if $method eq 'HEAD' && $body ne '';
  return if $method eq 'HEAD';

  my $value = $body;
  if ($contentType eq 'application/json') {
    $value = eval { JSON::PP->new->allow_nonref->decode($body) };
    return "$what: body is not JSON: $body" if $@;
  }
  my $bodySchema = $schema->get(['paths', $path, lc $method, 'responses', $key, 'content', $contentType, 'schema']);
  my @errors = $schema->validate($value, $bodySchema);
  return map {"$what: $_ (body: $body)"} @errors;
}
