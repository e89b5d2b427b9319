// tavrinmiddle-admin's `user` commands (the web console's users file) and
// `prune` (the row journal's retention), run as processes.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/log_lines.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the admin program as a real process and judges it from outside, by exit status, standard
// output, standard error and the files or journal rows it leaves. runAdmin starts it in a
// temporary folder and fills this struct; the fixtures wrap that call, one giving it a users file
// and the other a test database. The statuses expected are 0 for done, 1 for a failure, 2 for
// wrong arguments and 3 for a refusal. Steps inside a test build on each other: later ones count
// on the users or rows that earlier ones left. doc() parses standard output, so it suits only runs
// made with --json.
struct UsersRun {
    int exit = -1;
    std::string out;
    std::string err;
    json doc() const { return json::parse(out); }
};

// The program in a folder of its own whose config.env is `configEnv`, with
// `input` as its standard input (a file, so not a terminal).
UsersRun runAdmin(const testing::TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
                  const std::map<std::string, std::string>& env = {}) {
    dir.write("input", input);
    // The word sh after the script becomes $0, so "$@" starts at the program's path and keeps each
    // argument whole. Because of exec the program takes the shell's place, and the status
    // collected is its own.
    std::vector<std::string> shellArgs{"-c", "exec \"$@\" < input", "sh", TAVRINMIDDLE_ADMIN_BIN};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    testing::ChildProcess process("/bin/sh", dir.path(), env, shellArgs);
    UsersRun run;
    // A run that has not ended after 60 seconds reads as -1, which no test expects, so it fails
    // the exit check.
    run.exit = process.waitExit(60s).value_or(-1);
    run.out = process.stdoutText();
    run.err = process.stderrText();
    return run;
}

class AdminUsersTest : public ::testing::Test {
protected:
    // Only the setting is written; the etc folder is left out on purpose, so a test that wants the
    // users file written has to create the folder first.
    void SetUp() override { dir_.write("config.env", "CONSOLE_USERS_FILE=" + usersFile().string() + "\n"); }

    std::filesystem::path usersFile() const { return dir_.path() / "etc" / "console-users"; }
    UsersRun admin(const std::vector<std::string>& args, const std::string& input = "") const {
        return runAdmin(dir_, args, input);
    }
    std::string usersText() const { return testing::readFile(usersFile()); }

    testing::TempDir dir_;
};

TEST_F(AdminUsersTest, AddListReplaceAndRemoveUsers) {
    std::filesystem::create_directories(usersFile().parent_path());
    UsersRun run = admin({"user", "add", "anna", "--role", "operator"}, "first password\n");
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "added console user anna (operator)\n");
    // Standard error must hold exactly one log line, so the answer for the operator and the record
    // of the change stay on separate streams.
    const auto lines = testing::parseLogLines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0]["msg"], logline::kConsoleUserAdded);
    EXPECT_EQ(lines[0]["user"], "anna");
    EXPECT_FALSE(lines[0]["by"].get<std::string>().empty());
    EXPECT_THAT(run.err, Not(HasSubstr("first password")));
    EXPECT_THAT(run.err, Not(HasSubstr("$y$")));
    // The pattern wants a line break before anna although she is the only user, so the file has to
    // carry something above its first entry.
    EXPECT_THAT(usersText(), ::testing::ContainsRegex("\nanna:operator:\\$y\\$[^:\n]+\n"));
    struct stat st {};
    ASSERT_EQ(::stat(usersFile().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: the owner writes, the group
    // reads, others get nothing.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // This password comes without a line end, the first one had \n and the next has \r\n; all
    // three forms must be accepted, as must --role=viewer in one word.
    ASSERT_EQ(admin({"user", "add", "bob", "--role=viewer"}, "bobs password").exit, 0);
    const std::string before = usersText();
    run = admin({"--json", "user", "add", "anna", "--role", "viewer"}, "second password\r\n");
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.doc(), json::parse(R"({"outcome":"replaced","user":"anna","role":"viewer"})"));
    EXPECT_EQ(testing::parseLogLines(run.err)[0]["msg"], logline::kConsoleUserReplaced);
    EXPECT_NE(usersText(), before);
    EXPECT_THAT(usersText(), HasSubstr("\nanna:viewer:$y$"));

    run = admin({"user", "list"});
    ASSERT_EQ(run.exit, 0) << run.err;
    // The two rows must follow each other directly, which shows that replacing anna left no second
    // entry and that the list is in name order.
    EXPECT_THAT(run.out, ::testing::ContainsRegex("NAME +ROLE\nanna +viewer\nbob +viewer\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("$")));
    run = admin({"user", "list", "--json"});
    EXPECT_EQ(run.doc(), json::parse(R"({"users":[{"name":"anna","role":"viewer"},{"name":"bob","role":"viewer"}]})"));

    run = admin({"user", "remove", "bob"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "removed console user bob\n");
    EXPECT_EQ(testing::parseLogLines(run.err)[0]["msg"], logline::kConsoleUserRemoved);
    // Removing the same name twice is a refusal, not a failure: status 3, with the explanation on
    // standard output.
    run = admin({"user", "remove", "bob"});
    EXPECT_EQ(run.exit, 3);
    EXPECT_EQ(run.out, "refused: no console user \"bob\"; nothing was changed\n");
    EXPECT_THAT(usersText(), Not(HasSubstr("bob")));
}

TEST_F(AdminUsersTest, RefusedPasswordsAndBrokenFilesChangeNothing) {
    std::filesystem::create_directories(usersFile().parent_path());
    // Nothing at all, an empty line and a nine-character password are each refused before a users
    // file comes into being.
    for (const std::string input : {"", "\n", "too short\n"}) {
        const UsersRun run = admin({"user", "add", "anna", "--role", "viewer"}, input);
        EXPECT_EQ(run.exit, 3) << input;
        EXPECT_THAT(run.out, HasSubstr("refused: ")) << input;
        EXPECT_FALSE(std::filesystem::exists(usersFile())) << input;
    }

    // No file yet to list or remove from; a file others may write is not read.
    UsersRun run = admin({"user", "list"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr(logline::kConsoleUsersFileFailed));
    // The hash is made up, as the file should be turned down for its mode before its content
    // matters.
    dir_.write("etc/console-users", "anna:viewer:$y$j9T$abc$def\n");
    ::chmod(usersFile().c_str(), 0666);
    run = admin({"user", "add", "bob", "--role", "viewer"}, "long enough password\n");
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("group or others may write it (mode 0666)"));
    // The text is compared whole, so even a rewrite that kept anna but added a line would show.
    EXPECT_EQ(usersText(), "anna:viewer:$y$j9T$abc$def\n");
    // A folder that does not exist: nothing to write into.
    std::filesystem::remove_all(usersFile().parent_path());
    run = admin({"user", "add", "bob", "--role", "viewer"}, "long enough password\n");
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("writing console users file"));
}

TEST_F(AdminUsersTest, BadUserPruneAndServeArgumentsGetTheUsage) {
    // Most lines spoil one thing: a missing or extra word, an unknown role, a slash in the name,
    // an option of another command, or an age of zero.
    const std::vector<std::vector<std::string>> lines = {
        {"user"},
        {"user", "frobnicate"},
        {"user", "add"},
        {"user", "add", "anna"},
        {"user", "add", "anna", "--role", "admin"},
        {"user", "add", "an/na", "--role", "viewer"},
        {"user", "add", "anna", "bob", "--role", "viewer"},
        {"user", "remove"},
        {"user", "remove", "anna", "--role", "viewer"},
        {"user", "list", "anna"},
        {"user", "list", "--table", "examorder"},
        {"prune", "--older-than"},
        {"prune", "--older-than", "soon"},
        {"prune", "--older-than", "0"},
        {"prune", "extra"},
        {"serve", "now"},
        {"serve", "--stuck-after", "1h"},
    };
    for (const auto& args : lines) {
        // A usable password is supplied each time, so only the arguments can be the cause of the
        // refusal.
        const UsersRun run = admin(args, "long enough password\n");
        const std::string shown = ::testing::PrintToString(args);
        EXPECT_EQ(run.exit, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_THAT(run.err, HasSubstr("usage: tavrinmiddle-admin")) << shown;
    }
    EXPECT_FALSE(std::filesystem::exists(usersFile()));
    // Help that was asked for goes to standard output, while the usage after a mistake goes to
    // standard error.
    const UsersRun help = admin({"help"});
    EXPECT_THAT(help.out, HasSubstr("user add NAME --role viewer|operator"));
    EXPECT_THAT(help.out, HasSubstr("serve  runs the web console (see docs/console.md)"));
}

class AdminPruneTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        // The database is made here and not as a plain member, so that none is created before the
        // PostgreSQL check has run.
        db_ = std::make_unique<testing::TestDatabase>();
        dir_.write("config.env", "DB_HOST=" + db_->plainURL() + "\n");
    }
    UsersRun admin(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
        return runAdmin(dir_, args, "", env);
    }
    std::string sql(const std::string& statements) const { return db_->sql(statements).value_or("NULL"); }
    // The two times are pasted in as SQL expressions, not as quoted values, which lets a caller
    // pass now() - interval '2 hours' or a bare NULL.
    void entry(int id, const std::string& claimed, const std::string& finished) const {
        sql("INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, finished_at, result) VALUES "
            "('examorder', " +
            std::to_string(id) + ", " + claimed + ", " + finished + ", 1)");
    }
    std::string remaining() const {
        // string_agg over no rows gives NULL; coalesce turns that into an empty text, so an
        // emptied journal is not mistaken for the "NULL" that sql() returns for an absent result.
        return sql("SELECT coalesce(string_agg(row_id::text, ',' ORDER BY row_id), '') FROM middleware.row_journal");
    }

    std::unique_ptr<testing::TestDatabase> db_;
    testing::TempDir dir_;
};

TEST_F(AdminPruneTest, PrunesByRetentionOrOlderThanAndKeepsClaimsInHand) {
    const std::string ancient = "now() - interval '100 days'";
    entry(1, ancient, ancient);
    // As old as row 1 and different only in having no finish time, so its survival to the end
    // shows that age alone does not remove a claim.
    entry(2, ancient, "NULL");  // in hand
    entry(3, "now() - interval '40 days'", "now() - interval '40 days'");
    entry(4, "now() - interval '2 hours'", "now() - interval '2 hours'");

    UsersRun run = admin({"prune"}, {{"JOURNAL_RETENTION", "off"}});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "JOURNAL_RETENTION is off: nothing is pruned\n");
    EXPECT_EQ(remaining(), "1,2,3,4");

    run = admin({"prune", "--json"});  // the default retention: 90 days
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.doc()["row_journal"], 1);
    // 90 days are 7,776,000 seconds. Only row 1 is both finished and older; row 3, at 40 days, is
    // kept until the 30-day run below.
    EXPECT_EQ(run.doc()["older_than_seconds"], 90 * 86400);
    EXPECT_EQ(remaining(), "2,3,4");
    EXPECT_EQ(testing::parseLogLines(run.err)[0]["msg"], logline::kJournalPruned);

    run = admin({"prune"}, {{"JOURNAL_RETENTION", "30d"}});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::ContainsRegex("row_journal +1\n"));
    EXPECT_EQ(remaining(), "2,4");

    // --older-than wins over the setting, even one that is off.
    run = admin({"prune", "--older-than", "1h"}, {{"JOURNAL_RETENTION", "off"}});
    ASSERT_EQ(run.exit, 0) << run.err;
    // Row 4 finished two hours ago, past the one-hour limit, so it goes and only the unfinished
    // claim is left.
    EXPECT_EQ(remaining(), "2");

    run = admin({"prune"}, {{"JOURNAL_RETENTION", "soon"}});
    // A bad age in the setting is a configuration failure with status 1, whereas the same word
    // after --older-than is a usage error with status 2.
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("invalid JOURNAL_RETENTION"));
    EXPECT_EQ(remaining(), "2");
}

}  // namespace
}  // namespace tavrin
