#include "common/db/row_journal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log/masking_sink.hpp"
#include "common/text/secrets.hpp"

namespace tavrin::db {
namespace {

struct Discard final : log::Sink {
    void write(std::string_view) override {}
};

// The error text kept for a failure: masked as the log lines are, bounded,
// and always text the database accepts.
TEST(RowJournal, ErrorTextIsMaskedBoundedAndValidText) {
    text::SecretSet secrets(log::kShortestSecretInLines);
    secrets.add("pa55/word");
    const RowJournal journal(log::Logger(log::maskingSink(std::make_shared<Discard>(), secrets), log::Level::Info));
    const std::string twoByte = "\xC3\xA9";  // é
    struct Case {
        const char* name;
        std::string cause;
        std::string kept;
    };
    const Case cases[] = {
        {"URL user information", R"(Get "https://nurse:x@his.example/api": refused)",
         R"(Get "https://****@his.example/api": refused)"},
        {"configured secret, as written and encoded", "apikey=pa55/word and pa55%2Fword", "apikey=**** and ****"},
        {"short text unchanged", "verification refused", "verification refused"},
        {"invalid bytes replaced, NUL left out",
         std::string("a\xFF"
                     "b\0c",
                     5),
         "a\xEF\xBF\xBD"
         "bc"},
        {"cut before a character that does not fit", std::string(1999, 'x') + twoByte, std::string(1999, 'x')},
        {"cut at the limit", std::string(2500, 'x'), std::string(2000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(journal.errorText(Error(c.cause)), c.kept);
    }
    EXPECT_EQ(cutUTF8(std::string(1998, 'x') + twoByte, kJournalErrorLimit).size(), 2000u);
}

}  // namespace
}  // namespace tavrin::db
