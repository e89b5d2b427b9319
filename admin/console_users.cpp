/*
 * Reads, edits and rewrites a text file of names, roles and password hashes, and makes and checks
 * those hashes with libxcrypt. load checks the open file and hands its text to parse, which stops
 * at the first bad line, so a caller gets the whole list or an error. put and remove change only
 * the list in memory; save writes text() to a temporary file and renames it over the old one. New
 * and stored hashes both go through cryptWith.
 */
#include "admin/console_users.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/config/env.hpp"
#include "common/scope_exit.hpp"
#include "common/text/constant_time.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::admin {

namespace {

// The hash methods a file may hold: slow, salted ones only (yescrypt,
// gost-yescrypt, scrypt, bcrypt). What `user add` writes is yescrypt.
constexpr std::string_view kSlowHashPrefixes[] = {"$y$", "$gy$", "$7$", "$2b$", "$2y$", "$2a$"};

constexpr std::string_view kUsersFileHeader =
    "# Users of the tavrinmiddle web console, one per line: name:role:hash\n"
    "# Written by `tavrinmiddle-admin user add|remove`; roles: viewer, operator.\n";

bool isSlowHash(std::string_view hash) {
    // The hash is all that follows the second colon, so this is what refuses a fourth field or
    // trailing blanks.
    if (hash.find_first_of(": \t") != std::string_view::npos) return false;
    return std::ranges::any_of(kSlowHashPrefixes, [&](std::string_view p) { return hash.starts_with(p); });
}

std::string systemErrorText(int code) { return std::strerror(code); }

// The hash of `password` under `setting` (a whole hash or a salt setting);
// empty when libxcrypt refuses. Every copy of the password is wiped.
std::string cryptWith(std::string_view password, const char* setting) {
    // crypt_data is tens of kilobytes, so it lives on the heap; make_unique also zeroes it, which
    // libxcrypt requires before first use.
    auto data = std::make_unique<crypt_data>();
    std::string phrase(password);
    // Declared after both buffers, so it runs before they are freed, and after the returned string
    // has been copied out of data.
    const ScopeExit wipe([&] {
        explicit_bzero(data.get(), sizeof(crypt_data));
        explicit_bzero(phrase.data(), phrase.size());
    });
    const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
    // A failure is a null pointer, or a text starting with "*" in some builds.
    if (out == nullptr || out[0] == '*') return {};
    return out;
}

bool passwordMatches(std::string_view password, const std::string& hash) {
    if (hash.empty() || password.size() > kLongestPassword) return false;
    // crypt_rn reads a C string and would stop at the NUL, taking "abc\0def" for "abc".
    if (password.find('\0') != std::string_view::npos) return false;
    // The stored hash serves as the setting: its method, cost and salt are reused, so the right
    // password gives the same whole string.
    const std::string computed = cryptWith(password, hash.c_str());
    return !computed.empty() && text::constantTimeEquals(computed, hash);
}

// One line of the file, already known to be neither blank nor a comment.
Result<ConsoleUser> parseUserLine(std::string_view line) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return fail("expected name:role:hash");
    ConsoleUser user;
    user.name = std::string(line.substr(0, first));
    if (!isValidUserName(user.name)) return fail(fmt::format("invalid user name \"{}\"", user.name));
    // In "ann:viewer:$y$..." the colons are at 3 and 10, so the role is the 6 characters from 4
    // and the hash starts at 11.
    auto role = parseRole(line.substr(first + 1, second - first - 1));
    if (!role) return fail(role.error());
    user.role = *role;
    user.hash = std::string(line.substr(second + 1));
    if (!isSlowHash(user.hash)) return fail(fmt::format("the hash of \"{}\" is not a yescrypt or bcrypt hash", user.name));
    return user;
}

// Writes all of `data` to `fd`.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // write may take only part of the data; the loop goes on with what is left.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The group a new version of `file` gets: that of the file it replaces, or of its folder.
Result<gid_t> groupForUsersFile(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return st.st_gid;
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    if (::stat(folder.c_str(), &st) != 0) return fail(fmt::format("{}: {}", folder.string(), systemErrorText(errno)));
    return st.st_gid;
}

// Syncs the folder of `file` so that the rename itself is on disk.
void syncFolderOf(const std::filesystem::path& file) {
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so a failure here is not reported as a failed save.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string_view roleName(ConsoleRole role) { return role == ConsoleRole::Operator ? "operator" : "viewer"; }

// Case matters: "Operator" is refused. The words must stay those of roleName, or a saved file
// would not load again.
Result<ConsoleRole> parseRole(std::string_view name) {
    if (name == "viewer") return ConsoleRole::Viewer;
    if (name == "operator") return ConsoleRole::Operator;
    return fail(fmt::format("unknown role \"{}\" (viewer or operator)", name));
}

bool isValidUserName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // Spelled-out ranges do not depend on the locale, and they keep out ":", "#" and line breaks,
    // which have a meaning in the file.
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

Result<ConsoleUsers> ConsoleUsers::parse(std::string_view text) {
    ConsoleUsers users;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view content = text::trimSpace(line);
        if (content.empty() || content.starts_with('#')) continue;
        // Gets the untrimmed line, so a blank before the name makes the name invalid instead of
        // being dropped.
        auto user = parseUserLine(line);
        if (!user) return fail(wrap(fmt::format("line {}", number), user.error()));
        // find stops at the first match, so a second entry of the same name could never be used.
        if (users.find(user->name) != nullptr) {
            return fail(fmt::format("line {}: user \"{}\" appears twice", number, user->name));
        }
        users.users_.push_back(std::move(*user));
    }
    return users;
}

Result<ConsoleUsers> ConsoleUsers::load(const std::filesystem::path& file) {
    const std::string where = "console users file " + file.string();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("{}: {}", where, systemErrorText(errno)));
    const ScopeExit closeFile([fd] { ::close(fd); });
    struct stat st {};
    // Asks the descriptor, not the path, so the file checked is the one read below even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return fail(fmt::format("{}: {}", where, systemErrorText(errno)));
    if (!S_ISREG(st.st_mode)) return fail(where + ": not a regular file");
    // Only write bits count: 0664 is refused for its group bit, while 0640 and 0644 pass.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(fmt::format("{}: group or others may write it (mode {:04o}); make it 0640", where,
                                st.st_mode & 07777));
    }
    std::string content;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("{}: {}", where, systemErrorText(errno)));
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    auto users = parse(content);
    if (!users) return fail(wrap(where, users.error()));
    return users;
}

// The pointer leads into users_, so do not keep it across put or remove.
const ConsoleUser* ConsoleUsers::find(std::string_view name) const {
    const auto it = std::ranges::find(users_, name, &ConsoleUser::name);
    return it == users_.end() ? nullptr : &*it;
}

// Name and hash are not checked here: the caller must pass ones that parseUserLine accepts, or the
// saved file will not load. A replaced user keeps its place in the order.
bool ConsoleUsers::put(ConsoleUser user) {
    const auto it = std::ranges::find(users_, user.name, &ConsoleUser::name);
    if (it != users_.end()) {
        *it = std::move(user);
        return true;
    }
    users_.push_back(std::move(user));
    return false;
}

bool ConsoleUsers::remove(std::string_view name) { return std::erase_if(users_, [&](const ConsoleUser& u) { return u.name == name; }) > 0; }

std::string ConsoleUsers::text() const {
    std::string out(kUsersFileHeader);
    for (const auto& user : users_) out += fmt::format("{}:{}:{}\n", user.name, roleName(user.role), user.hash);
    return out;
}

Result<void> ConsoleUsers::save(const std::filesystem::path& file) const {
    const std::string where = "writing console users file " + file.string();
    auto group = groupForUsersFile(file);
    if (!group) return fail(wrap(where, group.error()));
    // rename cannot cross file systems, hence a name beside the target. mkostemp fills in the X's
    // in temp itself, so unlink and rename see the real name.
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("{}: {}", where, systemErrorText(errno)));
    bool renamed = false;
    const ScopeExit cleanUp([&] {
        if (!renamed) ::unlink(temp.c_str());
    });
    int fault = 0;
    // The chain stops at the first failure, whose errno is kept before close can change it. An
    // owner of -1 leaves the owner alone. fsync comes before the rename so that a crash does not
    // leave the new name on unwritten data.
    if (::fchmod(fd, 0640) != 0 || ::fchown(fd, static_cast<uid_t>(-1), *group) != 0 || !writeAll(fd, text()) ||
        ::fsync(fd) != 0) {
        fault = errno;
    }
    // close runs even after a fault, but its own error counts only when there was none before.
    if (::close(fd) != 0 && fault == 0) fault = errno;
    if (fault == 0 && ::rename(temp.c_str(), file.c_str()) != 0) fault = errno;
    if (fault != 0) return fail(fmt::format("{}: {}", where, systemErrorText(fault)));
    renamed = true;
    syncFolderOf(file);
    return {};
}

std::filesystem::path consoleUsersFile() {
    return optionalEnv("CONSOLE_USERS_FILE", kDefaultConsoleUsersFile.string());
}

bool verifyPassword(const ConsoleUser& user, std::string_view password) { return passwordMatches(password, user.hash); }

// Takes the same path as verifyPassword and drops the answer, since only the time spent matters.
void verifyAgainstNobody(std::string_view password) {
    // Made once, with the same method and cost as every hash `user add` writes.
    static const std::string nobody = hashPassword("no user signs in with this").value_or("");
    (void)passwordMatches(password, nobody);
}

Result<std::string> hashPassword(std::string_view password) {
    // The minimum counts characters and the maximum bytes: ten "é" are long enough and take 20
    // bytes.
    if (text::runeCount(password) < kShortestPassword) {
        return fail(fmt::format("a password needs at least {} characters", kShortestPassword));
    }
    if (password.size() > kLongestPassword) return fail(fmt::format("a password has at most {} bytes", kLongestPassword));
    // The length 3 is needed because a view made from the bare literal would end at its leading
    // NUL.
    if (password.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
        return fail("a password cannot hold a line break or a NUL character");
    }
    errno = 0;
    // Count 0 picks the default cost, and null random bytes make libxcrypt draw its own salt. The
    // string is allocated for the caller, who must free it.
    char* setting = crypt_gensalt_ra("$y$", 0, nullptr, 0);
    if (setting == nullptr) return fail("making a salt: " + systemErrorText(errno));
    const ScopeExit freeSetting([setting] { std::free(setting); });
    std::string hash = cryptWith(password, setting);
    if (hash.empty()) return fail("hashing the password failed");
    return hash;
}

}  // namespace tavrin::admin
