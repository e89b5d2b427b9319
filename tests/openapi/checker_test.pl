#!/usr/bin/perl
# The checker refuses each answer of wrong_answers.json on its own (a checker
# that lets everything through would make the gateway's conformance test
# worthless), accepts the description itself and refuses it with an example
# that does not fit.
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Temp qw(tempdir);
use JSON::PP;

my $here = dirname(__FILE__);
my $checker = "$here/check_answers.pl";
my $document = "$here/../../docs/openapi.yaml";
my $failures = 0;

sub check {
  my ($what, $got, $want, $output) = @_;
  return if $got == $want;
  print "FAIL $what: exit $got, expected $want\n$output";
  $failures++;
}

my $output = `perl '$checker' '$document' 2>&1`;
check('the description', $? >> 8, 0, $output);

# An example that does not fit its schema makes the description wrong.
my $dir = tempdir(CLEANUP => 1);
{
  open my $in, '<:raw', $document or die "$document: $!\n";
  my $text = do { local $/; <$in> };
  my $replaced = $text =~ s/(example: \{kode: 401, pesan: )error(, error: Unauthorized\})/$1eror$2/;
  check('the description with a wrong example (found)', $replaced ? 1 : 0, 1, "the 401 example is not in $document\n");
  open my $out, '>:raw', "$dir/wrong_example.yaml" or die "$dir: $!\n";
  print $out $text;
  close $out;
  $output = `perl '$checker' '$dir/wrong_example.yaml' 2>&1`;
  check('the description with a wrong example', $? >> 8, 1, $output);
}

open my $fh, '<:raw', "$here/wrong_answers.json" or die "wrong_answers.json: $!\n";
my $wrong = JSON::PP->new->utf8->decode(do { local $/; <$fh> });
for my $exchange (@$wrong) {
  my $file = "$dir/exchange.json";
  open my $out, '>:raw', $file or die "$file: $!\n";
  print $out JSON::PP->new->utf8->encode([$exchange]);
  close $out;
  $output = `perl '$checker' '$document' '$file' 2>&1`;
  check($exchange->{why}, $? >> 8, 1, $output);
}
print $failures ? "$failures failed\n" : "ok\n";
exit($failures ? 1 : 0);
