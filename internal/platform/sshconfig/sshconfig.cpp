// libssh's own configuration parser was considered: it applies every key it knows to a session
// and cannot answer one key for one host alias, so this reader of the few keys stays ours.
#include "internal/platform/sshconfig/sshconfig.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>

#include "internal/base/files.h"

namespace tessary::platform::sshconfig {

namespace {

// Include may nest this deep, as in the OpenSSH client.
constexpr int kMaxIncludeDepth = 16;
// What one configuration (the files with everything they include) may hold. Real files are a few
// kilobytes; past these the rest is not read, and what came before still answers.
constexpr std::size_t kMaxBytes = 8 << 20;
constexpr std::size_t kMaxLines = 100'000;
constexpr std::size_t kMaxFiles = 1024;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ExpandTilde(std::string_view path, const std::string& home) {
  if (path.starts_with("~/") && !home.empty()) return home + std::string(path.substr(1));
  return std::string(path);
}

}  // namespace

struct Config::Line {
  enum Kind { kHost, kMatch, kSetting, kInclude } kind;
  std::vector<std::string> args;  // Host patterns, or the setting's value
  std::string key;                // kSetting: the keyword as written
  // kInclude: every file it named, in order. A file named again is the same parsed lines.
  std::vector<std::shared_ptr<const std::vector<Line>>> included;
};

namespace {

using Line = Config::Line;

// Splits a line into words: blanks separate them, double quotes group them, a backslash keeps
// the next character, an unquoted "#" starting a word ends the line. Nullopt for an unterminated
// quote. The keyword may be joined to its first argument by one "=".
std::optional<std::vector<std::string>> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (words.size() == 1 && i < line.size() && line[i] == '=') {
      ++i;  // "Key = value" and "Key=value"
      while (i < line.size() && blank(line[i])) ++i;
    }
    if (i >= line.size()) break;
    if (line[i] == '#') break;
    std::string word;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (c == '\\' && i + 1 < line.size()) {
        word.push_back(line[i + 1]);
        i += 2;
        continue;
      }
      if (!quoted && (blank(c) || (words.empty() && c == '='))) break;
      word.push_back(c);
      ++i;
    }
    if (quoted) return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

// What the files of one configuration have used of its bounds. At a bound reading stops for
// good: the lines before it answer, and cut says where and why the rest was not read.
struct Budget {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::size_t files = 0;
  std::string cut;
  bool stopped = false;  // no further line or file is read
};

// The bytes of a regular file within what the budget has left; nullopt for anything else (a
// device, a pipe or a folder is no configuration file and is passed over, as a missing one is).
// A file larger than what is left gives its whole lines within it, and the budget is cut.
std::optional<std::string> ReadBounded(int fd, const struct stat& st, const std::string& path,
                                       Budget& budget) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (++budget.files > kMaxFiles) {
    budget.cut = fmt::format("{} and the files after it were not read (at most {} files are read)",
                             path, kMaxFiles);
    budget.stopped = true;
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    const std::size_t room = kMaxBytes - budget.bytes;
    if (static_cast<std::size_t>(n) > room) {
      text.append(buf, room);
      budget.bytes = kMaxBytes;
      // A line cut in two is no line: it goes with the rest.
      const std::size_t end = text.rfind('\n');
      text.resize(end == std::string::npos ? 0 : end + 1);
      budget.cut = fmt::format("{} was read only up to its line {} (at most {} MiB are read)", path,
                               std::count(text.begin(), text.end(), '\n'), kMaxBytes >> 20);
      return text;
    }
    budget.bytes += static_cast<std::size_t>(n);
    text.append(buf, static_cast<std::size_t>(n));
  }
}

struct Loader {
  using Lines = std::shared_ptr<const std::vector<Line>>;
  using FileId = std::pair<dev_t, ino_t>;

  const std::string& home;
  std::string relative_base;  // where relative Include paths start
  Budget& budget;
  // The files being read, outermost first: a file that includes itself, directly or through
  // others, is not read again inside itself.
  std::vector<FileId> reading = {};
  // Files read so far: a file named again is not read again.
  std::map<FileId, Lines> read = {};

  Lines File(const std::string& path, int depth) {
    if (budget.stopped) return nullptr;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    const FileId file{st.st_dev, st.st_ino};
    if (std::find(reading.begin(), reading.end(), file) != reading.end()) return nullptr;
    if (auto it = read.find(file); it != read.end()) return it->second;
    // Opened without waiting, so that a pipe named here cannot hold the reader; what was opened
    // must be the file looked at.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    std::optional<std::string> text;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && FileId{opened.st_dev, opened.st_ino} == file) {
      text = ReadBounded(fd, opened, path, budget);
    }
    ::close(fd);
    if (!text) return nullptr;
    const bool cut_here = !budget.cut.empty();  // ReadBounded cut this file's bytes
    reading.push_back(file);
    auto lines = std::make_shared<std::vector<Line>>(Parse(*text, path, depth));
    reading.pop_back();
    if (cut_here) budget.stopped = true;  // its lines within the bound are read; nothing after
    read.emplace(file, lines);
    return lines;
  }

  std::vector<Line> Parse(std::string_view all, const std::string& path, int depth) {
    std::vector<Line> lines;
    for (std::size_t number = 1; !all.empty() && !budget.stopped; ++number) {
      if (++budget.lines > kMaxLines) {
        // Also when the bytes bound cut this file further on: this bound came first.
        budget.cut = fmt::format("{} was read only up to its line {} (at most {} lines are read)",
                                 path, number - 1, kMaxLines);
        budget.stopped = true;
        break;
      }
      const std::size_t end = all.find('\n');
      std::string_view text = all.substr(0, end);
      all.remove_prefix(end == std::string_view::npos ? all.size() : end + 1);
      auto words = Words(text);
      if (!words || words->empty()) continue;
      const std::string& key = (*words)[0];
      std::vector<std::string> args(words->begin() + 1, words->end());
      if (EqualFold(key, "Host")) {
        if (args.empty()) continue;
        lines.push_back({Line::kHost, std::move(args), key, {}});
      } else if (EqualFold(key, "Match")) {
        lines.push_back({Line::kMatch, {}, key, {}});
      } else if (EqualFold(key, "Include")) {
        if (args.empty() || depth >= kMaxIncludeDepth) continue;
        Line include{Line::kInclude, {}, key, {}};
        for (const auto& pattern : args) {
          for (const auto& file : Glob(pattern)) {
            if (auto sub = File(file, depth + 1)) include.included.push_back(std::move(sub));
          }
        }
        lines.push_back(std::move(include));
      } else if (!args.empty()) {
        lines.push_back({Line::kSetting, {std::move(args[0])}, key, {}});
      }
    }
    return lines;
  }

  std::vector<std::string> Glob(const std::string& pattern) {
    std::string path = ExpandTilde(pattern, home);
    if (!path.starts_with("/")) path = relative_base + "/" + path;
    glob_t found{};
    std::vector<std::string> files;
    if (glob(path.c_str(), 0, nullptr, &found) == 0) {
      for (std::size_t k = 0; k < found.gl_pathc; ++k) files.emplace_back(found.gl_pathv[k]);
    }
    globfree(&found);
    return files;  // glob sorts its matches
  }
};

bool HostLineMatches(const Line& line, std::string_view alias) {
  bool matched = false;
  for (const auto& arg : line.args) {
    bool negated = arg.starts_with("!");
    if (MatchPattern(alias, std::string_view(arg).substr(negated ? 1 : 0))) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

// One lookup's answers for included files, by file and by whether the block around the Include
// applied: a file named in many places is searched once for each.
struct Lookup {
  std::string_view alias;
  std::string_view key;
  std::map<std::pair<const void*, bool>, std::optional<std::string>> seen = {};
};

// The first value of key among lines, starting with active and never matching a Host line
// when never_match is set (an Include inside a block that does not apply).
std::optional<std::string> Find(const std::vector<Line>& lines, Lookup& lookup, bool active,
                                bool never_match) {
  for (const auto& line : lines) {
    switch (line.kind) {
      case Line::kHost:
        active = !never_match && HostLineMatches(line, lookup.alias);
        break;
      case Line::kMatch:
        active = false;
        break;
      case Line::kInclude:
        for (const auto& file : line.included) {
          const std::pair<const void*, bool> id{file.get(), active};
          auto it = lookup.seen.find(id);
          if (it == lookup.seen.end()) {
            it = lookup.seen.emplace(id, Find(*file, lookup, active, !active)).first;
          }
          if (it->second) return it->second;
        }
        break;
      case Line::kSetting:
        if (active && EqualFold(line.key, lookup.key)) return line.args[0];
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

bool MatchPattern(std::string_view host, std::string_view pattern) {
  // Iterative wildcard match with one backtrack point for the last "*".
  std::size_t h = 0, p = 0, star = std::string_view::npos, mark = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  while (h < host.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], host[h]))) {
      ++h;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = h;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      h = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Config Config::Load(const std::vector<std::string>& files, const std::string& home,
                    const std::string& system_dir) {
  auto lines = std::make_shared<std::vector<Line>>();
  Budget budget;
  for (std::size_t k = 0; k < files.size(); ++k) {
    // The first file is the user's: its relative Include paths start in ~/.ssh.
    Loader loader{home, k == 0 ? home + "/.ssh" : system_dir, budget};
    // Each file starts afresh, as if it began with "Host *".
    lines->push_back({Line::kHost, {"*"}, "Host", {}});
    auto read = loader.File(files[k], 0);
    if (read) lines->push_back({Line::kInclude, {}, "Include", {std::move(read)}});
  }
  Config config;
  config.home_ = home;
  config.lines_ = std::move(lines);
  config.cut_ = std::move(budget.cut);
  return config;
}

std::optional<std::string> Config::Get(std::string_view alias, std::string_view key) const {
  if (!lines_) return std::nullopt;
  Lookup lookup{alias, key};
  auto value = Find(*lines_, lookup, true, false);
  if (!value) return value;
  if (EqualFold(key, "IdentityFile")) return ExpandTilde(*value, home_);
  if (EqualFold(key, "HostName")) {
    std::string out;
    for (std::size_t k = 0; k < value->size(); ++k) {
      char c = (*value)[k];
      if (c == '%' && k + 1 < value->size()) {
        char next = (*value)[k + 1];
        if (next == 'h') {
          out.append(alias);
          ++k;
          continue;
        }
        if (next == '%') {
          out.push_back('%');
          ++k;
          continue;
        }
      }
      out.push_back(c);
    }
    return out;
  }
  return value;
}

const Config& UserConfig() {
  static const Config config = [] {
    std::string home = HomeFolder();
    std::vector<std::string> files;
    if (!home.empty()) files.push_back(home + "/.ssh/config");
    files.push_back("/etc/ssh/ssh_config");
    Config loaded = Config::Load(files, home);
    // Settings never fail: the log is where the user learns that some lines were not read.
    if (!loaded.Cut().empty()) {
      std::fprintf(stderr, "SSH configuration cut: %s; the lines before it are used\n",
                   loaded.Cut().c_str());
      std::fflush(stderr);
    }
    return loaded;
  }();
  return config;
}

std::string Config::Answer(std::string_view alias, std::string_view key) const {
  if (auto v = Get(alias, key)) return *v;
  if (EqualFold(key, "Port")) return "22";
  if (EqualFold(key, "IdentityFile")) return "~/.ssh/identity";
  return {};
}

}  // namespace tessary::platform::sshconfig
