/*
 * Turns the argument list into a Command, or into an error text, in one pass from left to right.
 * parseCommandLine pulls arguments through a Reader: plain words choose the command or feed
 * `user`, while options go to readAnyOption, which handles the global ones and checks the others
 * against the command's own set before readOption stores their values. The Reader's position is
 * shared, so an option consumes its values before the loop sees them. Rules that span several
 * options, such as an id needing a table, wait until the whole line is read.
 */
#include "admin/command_line.hpp"

#include <algorithm>
#include <set>

#include "common/config/env.hpp"

namespace tavrin::admin {

// Of the names in kWorkTables, examlocation is the one that gives false.
bool hasAccessionNumber(std::string_view table) { return table == "examorder" || table == "examreport"; }

// The defaults are written out as words here: "default 50" and "default 15m" have to be changed
// together with kDefaultFailedLimit and kDefaultStuckAfter.
const char* usageText() {
    return R"(usage: tavrinmiddle-admin [--config FILE] [--json] COMMAND [OPTIONS]

Commands:
  status [--stuck-after DURATION]
      Per work table: rows waiting, claimed, stuck, done today, failed today,
      and the age of the oldest waiting row.
  failed [--since TIME] [--table NAME] [--limit N]
      Failed rows, newest first, with their error text (at most N, default 50).
  requeue (--id N... --table NAME | --accession A... | --failed-since TIME)
          [--table NAME] [--dry-run] [--stuck-after DURATION]
      Puts the chosen rows back to waiting, in one transaction. Refuses the
      whole command when a chosen row is claimed and not stuck, or when an id
      or accession number matches nothing.
  user add NAME --role viewer|operator
      Adds a user of the web console, or replaces the password and role of
      one. The password is one line of standard input (asked twice, without
      echo, when standard input is a terminal); at least 10 characters.
  user remove NAME
      Removes a user of the web console.
  user list
      The users of the web console and their roles.
  prune [--older-than DURATION]
      Deletes row journal entries (and requeue history) whose last event is
      older than DURATION (default: JOURNAL_RETENTION, 90d); entries of rows
      in hand are kept.
  serve  runs the web console (see docs/console.md)
  help
      This text.

Options:
  --config FILE         read FILE instead of ./config.env or /etc/tavrinmiddle/config.env
  --json                one JSON document on standard output
  --help                this text
  --version             the program's version
  --table NAME          examorder, examreport or examlocation
  --stuck-after D       a claim older than D is stuck (default 15m)
  TIME                  2026-12-16, 2026-12-16T08:00[:SS] (local time), or a
                        duration back from now: 30m, 2h, 1d
  DURATION              30s, 15m, 1h30m, 1d

Exit codes: 0 done, 1 configuration, file or database failure, 2 usage,
3 refused (nothing matched, rows claimed and not stuck, an unknown user to
remove, or a password refused).
)";
}

namespace {

// A bare "--" is too short to be an option, and one dash is not enough: in "--id -5" the "-5" is
// taken as a value and then refused by the check for positive ids.
bool isOption(const std::string& arg) { return arg.size() > 2 && arg.starts_with("--"); }

// Walks the arguments; an option's values are the arguments after it up to
// the next option ("--id 4 5"), or the text after "=" ("--id=4").
class Reader {
public:
    explicit Reader(const std::vector<std::string>& args) : args_(args) {}

    bool done() const { return pos_ >= args_.size(); }
    // Neither peek nor next checks the bounds: call them only while done() is false.
    const std::string& peek() const { return args_[pos_]; }
    std::string next() { return args_[pos_++]; }

    // Splits "--name=value" into the name and an inline value.
    static std::pair<std::string, std::optional<std::string>> splitOption(const std::string& arg) {
        // Splits at the first "=", so "--accession=A=1" gives "--accession" and "A=1".
        // "--accession=" gives an empty inline value, which is not the same as none.
        const auto eq = arg.find('=');
        if (eq == std::string::npos) return {arg, std::nullopt};
        return {arg.substr(0, eq), arg.substr(eq + 1)};
    }

    // An inline value wins and leaves the position alone. Otherwise the next argument is consumed,
    // unless it looks like an option: "--limit --json" fails here instead of taking "--json" as
    // the limit.
    Result<std::string> value(const std::string& name, std::optional<std::string> inlineValue) {
        if (inlineValue) return *inlineValue;
        if (done() || isOption(peek())) return fail(name + " needs a value");
        return next();
    }

    // An inline value does not end the list: "--id=4 5 6" gives 4, 5 and 6. The result may be
    // empty, which the callers have to check.
    std::vector<std::string> values(std::optional<std::string> inlineValue) {
        std::vector<std::string> out;
        if (inlineValue) out.push_back(*inlineValue);
        while (!done() && !isOption(peek())) out.push_back(next());
        return out;
    }

private:
    // A reference, not a copy: the vector has to outlive the Reader.
    const std::vector<std::string>& args_;
    std::size_t pos_ = 0;
};

// Which options each command takes, besides --config, --json, --help and --version.
const std::set<std::string>& optionsOf(CommandKind kind) {
    // The sets are static because a reference to one of them is returned and must stay valid after
    // the call.
    static const std::set<std::string> none;
    static const std::set<std::string> status{"--stuck-after"};
    static const std::set<std::string> failed{"--since", "--table", "--limit"};
    static const std::set<std::string> requeue{"--id",    "--accession", "--failed-since",
                                               "--table", "--dry-run",   "--stuck-after"};
    static const std::set<std::string> user{"--role"};
    static const std::set<std::string> prune{"--older-than"};
    switch (kind) {
        case CommandKind::Status: return status;
        case CommandKind::Failed: return failed;
        case CommandKind::Requeue: return requeue;
        case CommandKind::User: return user;
        case CommandKind::Prune: return prune;
        case CommandKind::Serve:
        case CommandKind::Help:
        case CommandKind::Version: return none;
    }
    return none;
}

// Repeating the same kind is allowed and adds to the list, so "--id 4 --id 5" chooses two rows.
// "--id 4 --accession A" fails, because the selection is already IDs.
Result<void> setSelection(Command& cmd, Selection selection) {
    if (cmd.selection != Selection::None && cmd.selection != selection) {
        return fail("requeue takes one of --id, --accession and --failed-since");
    }
    cmd.selection = selection;
    return {};
}

// The options of `user` and `prune`.
Result<void> readUserOrPruneOption(Command& cmd, Reader& in, const std::string& name,
                                   std::optional<std::string> inlineValue) {
    // Both options handled here take exactly one value, so it can be read before the name is
    // looked at.
    auto text = in.value(name, inlineValue);
    if (!text) return fail(text.error());
    if (name == "--role") {
        auto role = parseRole(*text);
        if (!role) return fail(role.error());
        cmd.role = *role;
    } else if (name == "--older-than") {
        auto d = parseDurationArgument(*text);
        if (!d) return fail(wrap(name, d.error()));
        cmd.olderThan = *d;
    }
    return {};
}

// The caller has already checked the name against optionsOf, so a name that matches no branch ends
// in success without effect. A new option therefore needs an entry in its command's set and a
// branch here.
Result<void> readOption(Command& cmd, Reader& in, const std::string& name, std::optional<std::string> inlineValue) {
    if (name == "--role" || name == "--older-than") return readUserOrPruneOption(cmd, in, name, inlineValue);
    if (name == "--stuck-after") {
        auto text = in.value(name, inlineValue);
        if (!text) return fail(text.error());
        auto d = parseDurationArgument(*text);
        if (!d) return fail(wrap(name, d.error()));
        cmd.stuckAfter = *d;
    } else if (name == "--table") {
        auto text = in.value(name, inlineValue);
        if (!text) return fail(text.error());
        // The match is exact, case included. The names in the error text are typed out and must
        // follow kWorkTables.
        if (std::ranges::find(kWorkTables, *text) == std::end(kWorkTables)) {
            return fail("unknown table \"" + *text + "\" (examorder, examreport or examlocation)");
        }
        cmd.table = *text;
    } else if (name == "--since" || name == "--failed-since") {
        // The selection is set before the value is read, so a second way of choosing rows is
        // reported ahead of an unreadable time.
        if (name == "--failed-since") {
            if (auto ok = setSelection(cmd, Selection::FailedSince); !ok) return ok;
        }
        auto text = in.value(name, inlineValue);
        if (!text) return fail(text.error());
        auto t = parseTimeArgument(*text);
        if (!t) return fail(wrap(name, t.error()));
        (name == "--since" ? cmd.since : cmd.failedSince) = *t;
    } else if (name == "--limit") {
        auto text = in.value(name, inlineValue);
        if (!text) return fail(text.error());
        auto n = parseInteger(*text);
        // Zero is refused like a negative number, so the limit in a Command is at least 1.
        if (!n || *n <= 0) return fail("--limit must be a positive number, not \"" + *text + "\"");
        cmd.limit = *n;
    } else if (name == "--id") {
        if (auto ok = setSelection(cmd, Selection::IDs); !ok) return ok;
        const auto texts = in.values(inlineValue);
        if (texts.empty()) return fail("--id needs at least one row id");
        for (const auto& text : texts) {
            // Ids before a bad one are already stored, but parseCommandLine returns the error in
            // place of the Command, so no half list gets out. Duplicates are kept: "--id 4 4"
            // stores 4 twice.
            auto n = parseInteger(text);
            if (!n || *n <= 0) return fail("invalid row id \"" + text + "\"");
            cmd.ids.push_back(*n);
        }
    } else if (name == "--accession") {
        if (auto ok = setSelection(cmd, Selection::Accessions); !ok) return ok;
        const auto texts = in.values(inlineValue);
        if (texts.empty()) return fail("--accession needs at least one accession number");
        for (const auto& text : texts) {
            // "--accession=" arrives as a list of one empty text, which passes the test for an
            // empty list above and is caught here.
            if (text.empty()) return fail("an accession number cannot be empty");
            cmd.accessions.push_back(text);
        }
    } else if (name == "--dry-run") {
        // Refusing a value keeps "--dry-run=no" from being read as a dry run.
        if (inlineValue) return fail("--dry-run takes no value");
        cmd.dryRun = true;
    }
    return {};
}

// The command a word names, or nothing when it names none.
std::optional<CommandKind> commandNamed(std::string_view word) {
    // Version has no word of its own; it is reached through --version.
    if (word == "status") return CommandKind::Status;
    if (word == "failed") return CommandKind::Failed;
    if (word == "requeue") return CommandKind::Requeue;
    if (word == "user") return CommandKind::User;
    if (word == "prune") return CommandKind::Prune;
    if (word == "serve") return CommandKind::Serve;
    if (word == "help") return CommandKind::Help;
    return std::nullopt;
}

// What the parse has seen besides the command itself.
struct ParseState {
    // Tells whether a command was given at all: cmd.kind cannot, since it starts as Help. The text
    // also goes into error messages.
    std::optional<std::string> commandName;
    // The two flags are recorded and acted on after the loop, so an error elsewhere on the line
    // still wins over the help text.
    bool help = false;
    bool version = false;
};

// One option, read with its value.
Result<void> readAnyOption(Command& cmd, ParseState& seen, Reader& in, const std::string& arg) {
    // The global options are tested first and so may stand before the command, as in "--json
    // status". The others need the command to be known, because its set decides whether they are
    // allowed: "--table examorder failed" is refused.
    auto [name, inlineValue] = Reader::splitOption(arg);
    if (name == "--help") {
        seen.help = true;
    } else if (name == "--version") {
        if (inlineValue) return fail("--version takes no value");
        seen.version = true;
    } else if (name == "--json") {
        if (inlineValue) return fail("--json takes no value");
        cmd.json = true;
    } else if (name == "--config") {
        auto file = in.value(name, inlineValue);
        if (!file) return fail(file.error());
        cmd.configFile = *file;
    } else {
        if (!seen.commandName) return fail("option " + name + " before the command");
        if (!optionsOf(cmd.kind).contains(name)) return fail("unknown option " + name + " for " + *seen.commandName);
        if (auto ok = readOption(cmd, in, name, inlineValue); !ok) return fail(ok.error());
    }
    return {};
}

// What a requeue needs besides its command word.
Result<void> checkRequeue(const Command& cmd) {
    // Runs after the whole line is read, so --table may stand before or after --id.
    if (cmd.selection == Selection::None) return fail("requeue needs --id, --accession or --failed-since");
    // IDs are counted per table, so an id alone does not name a row.
    if (cmd.selection == Selection::IDs && !cmd.table) return fail("requeue --id needs --table");
    // Without --table this passes; a table without the column is an error only when it was named.
    if (cmd.selection == Selection::Accessions && cmd.table && !hasAccessionNumber(*cmd.table)) {
        return fail(*cmd.table + " has no accession numbers");
    }
    return {};
}

// The action a word after `user` names.
std::optional<UserAction> userActionNamed(std::string_view word) {
    if (word == "add") return UserAction::Add;
    if (word == "remove") return UserAction::Remove;
    if (word == "list") return UserAction::List;
    return std::nullopt;
}

// A word after `user`: its action, then the user's name.
Result<void> readUserWord(Command& cmd, const std::string& word) {
    // userAction and userName serve as the state: the first word fills the action, the second the
    // name, and a third is refused.
    if (cmd.userAction == UserAction::None) {
        const auto action = userActionNamed(word);
        if (!action) return fail("unknown user action \"" + word + "\" (add, remove or list)");
        cmd.userAction = *action;
        return {};
    }
    // `list` takes no name, so "user list NAME" stops here.
    if (cmd.userAction == UserAction::List || !cmd.userName.empty()) {
        return fail("unexpected argument \"" + word + "\"");
    }
    if (!isValidUserName(word)) return fail("invalid user name \"" + word + "\" (1 to 64 of A-Z a-z 0-9 . _ -)");
    cmd.userName = word;
    return {};
}

// What a user command needs besides its command word.
Result<void> checkUser(const Command& cmd) {
    if (cmd.userAction == UserAction::None) return fail("user needs add, remove or list");
    if (cmd.userAction != UserAction::List && cmd.userName.empty()) return fail("user add and remove need a name");
    if (cmd.userAction == UserAction::Add && !cmd.role) return fail("user add needs --role viewer or --role operator");
    // The option set belongs to `user` as a whole, so --role gets through for remove and list as
    // well; this line narrows it to add.
    if (cmd.userAction != UserAction::Add && cmd.role) return fail("--role goes with user add only");
    return {};
}

}  // namespace

Result<Command> parseCommandLine(const std::vector<std::string>& args) {
    Command cmd;
    ParseState seen;
    Reader in(args);
    while (!in.done()) {
        const std::string arg = in.next();
        if (isOption(arg)) {
            if (auto read = readAnyOption(cmd, seen, in, arg); !read) return fail(read.error());
            continue;
        }
        // isOption wants two dashes, so "-h" must be caught here before it is taken for a command
        // or a user name.
        if (arg == "-h") {
            seen.help = true;
            continue;
        }
        // Options may stand between these words: "user add NAME --role viewer" and "user --role
        // viewer add NAME" give the same Command.
        if (seen.commandName && cmd.kind == CommandKind::User) {
            if (auto read = readUserWord(cmd, arg); !read) return fail(read.error());
            continue;
        }
        if (seen.commandName) return fail("unexpected argument \"" + arg + "\"");
        const auto kind = commandNamed(arg);
        if (!kind) return fail("unknown command \"" + arg + "\"");
        cmd.kind = *kind;
        seen.commandName = arg;
    }
    // Help goes before version, and both before the checks below, so "requeue --help" gives the
    // help text although no rows were chosen.
    if (seen.help) {
        cmd.kind = CommandKind::Help;
        return cmd;
    }
    if (seen.version) {
        cmd.kind = CommandKind::Version;
        return cmd;
    }
    if (!seen.commandName) return fail("no command given");
    // Requeue and user are the commands with rules across options; the others are complete once
    // each option has been read.
    if (cmd.kind == CommandKind::Requeue) {
        if (auto checked = checkRequeue(cmd); !checked) return fail(checked.error());
    }
    if (cmd.kind == CommandKind::User) {
        if (auto checked = checkUser(cmd); !checked) return fail(checked.error());
    }
    return cmd;
}

}  // namespace tavrin::admin
