/*
 * Turns the text of a settings file into name and value pairs and adds them to the process
 * environment. The file is read whole and normalised, then a single forward pass takes one
 * assignment at a time, expanding references as it goes. Values stored so far serve the references
 * of later lines, so the order of lines matters. The environment is changed after the whole text
 * has parsed, which keeps lookups during parsing independent of the file's own entries.
 */
#include "common/config/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/text/ascii.hpp"

namespace tavrin {

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A line feed is not blank, so skipping blanks stays on the line: "A=" followed by a line feed
// gives A an empty value instead of taking the next line.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNameStart(char c) { return text::isASCIIAlpha(c) || c == '_'; }
// Names may contain dots; a bare $NAME reference stops at one, so that
// "$HOST.example" reads HOST (write ${A.B} for a dotted name).
bool isNameChar(char c) { return isNameStart(c) || text::isASCIIDigit(c) || c == '.'; }
bool isBareReferenceChar(char c) { return isNameStart(c) || text::isASCIIDigit(c); }

bool isValidName(std::string_view s) {
    if (s.empty() || !isNameStart(s.front())) return false;
    for (char c : s) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

// CRLF line ends become LF, and a UTF-8 byte-order mark is dropped, so files
// saved by Windows editors read like any other.
std::string normalise(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        // A CR in the middle of a line is kept; one that ends the text goes as if a line feed
        // followed. Quoted values are affected too, since this runs before parsing.
        if (content[i] == '\r' && (i + 1 == content.size() || content[i + 1] == '\n')) continue;
        out += content[i];
    }
    return out;
}

// A cursor over the normalised text. Code that moves pos_ past a line feed must also advance
// line_, or later errors name the wrong line.
class Parser {
public:
    Parser(std::string_view content, const EnvLookup& lookup, std::string_view source)
        : text_(normalise(content)), in_(text_), lookup_(lookup), source_(source) {}

    Result<Entries> run() {
        // Values end up in setenv, which takes C strings and would cut them at a NUL. The check
        // runs before the cursor moves, so the line is counted by lineOf rather than read from
        // line_.
        if (auto nul = in_.find('\0'); nul != std::string_view::npos) {
            return failAt(lineOf(nul), "NUL byte in file");
        }
        while (true) {
            skipBlanks();
            if (atEnd()) break;
            if (peek() == '\n') {
                nextLine();
                continue;
            }
            if (peek() == '#') {
                skipToLineEnd();
                continue;
            }
            if (auto ok = assignment(); !ok) return std::unexpected(ok.error());
        }
        // Moves the entries out, so run() is good for one call per Parser.
        return std::move(entries_);
    }

private:
    bool atEnd() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }
    void skipBlanks() {
        while (!atEnd() && isBlank(peek())) ++pos_;
    }
    void skipToLineEnd() {
        while (!atEnd() && peek() != '\n') ++pos_;
    }
    void nextLine() {
        ++pos_;
        ++line_;
    }
    int lineOf(std::size_t at) const {
        int n = 1;
        for (std::size_t i = 0; i < at; ++i) n += in_[i] == '\n';
        return n;
    }

    std::unexpected<Error> failAt(int line, std::string_view what) const {
        std::string text(source_);
        text.append(":").append(std::to_string(line)).append(": ").append(what);
        return fail(std::move(text));
    }

    // One "[export] NAME = value" line (a quoted value may run over several).
    Result<void> assignment() {
        // Kept because a quoted value may advance line_; most errors should point to where the
        // assignment begins.
        const int startLine = line_;
        if (in_.substr(pos_).starts_with("export") && pos_ + 6 < in_.size() && isBlank(in_[pos_ + 6])) {
            // "export = x" assigns the name "export"; otherwise the word is a prefix.
            std::size_t after = pos_ + 6;
            while (after < in_.size() && isBlank(in_[after])) ++after;
            if (after < in_.size() && isNameStart(in_[after])) pos_ = after;
        }
        // run() calls this with the cursor on a character, and the prefix step moves it only to a
        // name start, so peek() is within the text.
        if (!isNameStart(peek())) return failAt(startLine, "expected a variable name");
        const std::size_t nameStart = pos_;
        while (!atEnd() && isNameChar(peek())) ++pos_;
        std::string name(in_.substr(nameStart, pos_ - nameStart));
        skipBlanks();
        if (atEnd() || (peek() != '=' && peek() != ':')) {
            // The word is not quoted: a line without "=" may be the rest of a
            // value wrapped onto its own line, such as a key.
            return failAt(startLine, "expected \"=\" or \":\" after the variable name");
        }
        ++pos_;
        skipBlanks();

        Result<std::string> value;
        if (!atEnd() && peek() == '"') {
            value = doubleQuoted(name, startLine);
        } else if (!atEnd() && peek() == '\'') {
            value = singleQuoted(startLine);
        } else {
            value = unquoted(name, startLine);
        }
        if (!value) return std::unexpected(value.error());
        // Each of the three value readers stops at the line feed or at the end of the text, so
        // this consumes just that line feed and counts it.
        if (!atEnd()) nextLine();
        // Stored after expansion, so "A=$A:x" sees the earlier value of A, not itself.
        store(std::move(name), std::move(*value));
        return {};
    }

    // The rest of the line, up to a "#" that follows white space, trimmed.
    Result<std::string> unquoted(std::string_view name, int startLine) {
        const std::size_t start = pos_;
        std::size_t end = start;
        while (end < in_.size() && in_[end] != '\n') {
            // "A=b #c" gives b, but "A=b#c" keeps the whole b#c. The character before the value
            // counts as well: "A= #c" is empty, while "A=#c" gives #c.
            if (in_[end] == '#' && end > 0 && isBlank(in_[end - 1])) break;
            ++end;
        }
        pos_ = end;
        skipToLineEnd();
        std::string_view raw = in_.substr(start, end - start);
        while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
        // The comment and trailing blanks are cut before expansion, so a "#" or blanks brought in
        // by a reference stay in the value.
        return expand(raw, false, name, startLine);
    }

    // Taken literally up to the next single quote: no escapes and no references, so such a value
    // cannot contain a single quote.
    Result<std::string> singleQuoted(int startLine) {
        const std::size_t close = in_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) return failAt(startLine, "unterminated single-quoted value");
        std::string value(in_.substr(pos_ + 1, close - pos_ - 1));
        for (char c : value) line_ += c == '\n';
        pos_ = close + 1;
        if (auto ok = afterClosingQuote(); !ok) return std::unexpected(ok.error());
        return value;
    }

    Result<std::string> doubleQuoted(std::string_view name, int startLine) {
        std::size_t i = pos_ + 1;
        while (i < in_.size() && in_[i] != '"') {
            // Steps over the escaped character so that \" does not close the value. The character
            // stepped over is still checked for a line feed on the next line, which keeps line_
            // right.
            if (in_[i] == '\\' && i + 1 < in_.size()) ++i;
            line_ += in_[i] == '\n';
            ++i;
        }
        if (i >= in_.size()) return failAt(startLine, "unterminated double-quoted value");
        std::string_view raw = in_.substr(pos_ + 1, i - pos_ - 1);
        pos_ = i + 1;
        // The closing quote is found on the raw text first, so a quote inside a referenced value
        // cannot end this one.
        auto value = expand(raw, true, name, startLine);
        if (!value) return value;
        if (auto ok = afterClosingQuote(); !ok) return std::unexpected(ok.error());
        return value;
    }

    // Only white space and a comment may follow a closing quote.
    Result<void> afterClosingQuote() {
        skipBlanks();
        if (atEnd() || peek() == '\n') return {};
        if (peek() == '#') {
            skipToLineEnd();
            return {};
        }
        // Uses line_, not the starting line: after a value of several lines the stray text is on
        // the line of the closing quote.
        return failAt(line_, "unexpected text after closing quote");
    }

    // Expands $NAME and ${NAME} in the value of `name`; with `escapes`, also
    // the backslash escapes of double-quoted values. An unknown escape is kept
    // as written, backslash included. Errors name the variable, never quote
    // its value: it may be a password.
    Result<std::string> expand(std::string_view raw, bool escapes, std::string_view name, int line) const {
        // One pass from left to right; text that a reference brings in is appended to the output
        // and not scanned again, so a "$" inside it stays as it is.
        std::string out;
        out.reserve(raw.size());
        std::size_t i = 0;
        while (i < raw.size()) {
            const char c = raw[i];
            if (escapes && c == '\\' && i + 1 < raw.size()) {
                const char e = raw[i + 1];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case '\\':
                    case '"':
                    case '$': out += e; break;
                    default: out += '\\', out += e; break;
                }
                i += 2;
            } else if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
                const std::size_t close = raw.find('}', i + 2);
                if (close == std::string_view::npos) {
                    return failAt(line,
                                  "unterminated variable reference in the value of \"" + std::string(name) + "\"");
                }
                // In "x${AB}y" i is 1 and close is 5, so the name is the 2 characters from 3, and
                // scanning resumes at 6.
                const std::string_view referenced = raw.substr(i + 2, close - i - 2);
                if (!isValidName(referenced)) {
                    return failAt(line, "invalid variable reference in the value of \"" + std::string(name) + "\"");
                }
                out += resolve(referenced);
                i = close + 1;
            } else if (c == '$' && i + 1 < raw.size() && isNameStart(raw[i + 1])) {
                std::size_t end = i + 1;
                while (end < raw.size() && isBareReferenceChar(raw[end])) ++end;
                out += resolve(raw.substr(i + 1, end - i - 1));
                i = end;
            } else {
                // Also takes a "$" that starts no reference, as in "$5" or at the end of the
                // value, and in unquoted values the backslash.
                out += c;
                ++i;
            }
        }
        return out;
    }

    // The environment wins over the file, as it does when loading.
    std::string resolve(std::string_view name) const {
        // Calling an empty std::function would throw, so a parser without a lookup goes straight
        // to the file's entries. A lookup that returns an empty string still wins.
        if (lookup_) {
            if (auto v = lookup_(name)) return *v;
        }
        if (auto it = index_.find(std::string(name)); it != index_.end()) return entries_[it->second].second;
        return {};
    }

    void store(std::string name, std::string value) {
        // A repeated name keeps its place and takes the new value. With A unset in the lookup,
        // "A=1", "B=$A", "A=2" give A=2, B=1, in that order.
        if (auto it = index_.find(name); it != index_.end()) {
            entries_[it->second].second = std::move(value);
            return;
        }
        // The size before the append is the index the new entry will get, and name is copied here
        // because the next line moves it away.
        index_.emplace(name, entries_.size());
        entries_.emplace_back(std::move(name), std::move(value));
    }

    // in_ views text_, so text_ must stay declared first, and a copied Parser would still view the
    // original's text. lookup_ and source_ refer to the caller's objects, which must outlive the
    // parser.
    std::string text_;
    std::string_view in_;
    const EnvLookup& lookup_;
    std::string_view source_;
    std::size_t pos_ = 0;
    int line_ = 1;
    Entries entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

Result<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path + ": " + std::generic_category().message(errno));
    std::string content;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            // Saved first, since close may change errno.
            const int err = errno;
            ::close(fd);
            return fail("read " + path + ": " + std::generic_category().message(err));
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> processEnv(std::string_view name) {
    // The copy supplies the terminating NUL that getenv needs and a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

Result<Entries> parseDotenv(std::string_view content, const EnvLookup& lookup, std::string_view source) {
    return Parser(content, lookup, source).run();
}

// Changing the environment is not safe while other threads read it, so this belongs before any are
// started. If setenv itself fails, the names set before it remain.
Result<void> loadEnv(const std::string& path) {
    auto content = readFile(path);
    if (!content) return std::unexpected(content.error());
    auto entries = parseDotenv(*content, processEnv, path);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& [name, value] : *entries) {
        // overwrite = 0: a name already present, even with an empty value, is kept.
        if (::setenv(name.c_str(), value.c_str(), 0) != 0) {
            return fail("setenv " + name + ": " + std::generic_category().message(errno));
        }
    }
    return {};
}

}  // namespace tavrin
