#include "internal/platform/sshconfig/sshconfig.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "internal/base/files.h"

namespace tessary::platform::sshconfig {

namespace {

// Include may nest this deep, as in the OpenSSH client.
constexpr int kMaxIncludeDepth = 16;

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
  std::vector<Line> included;     // kInclude: the lines of every file it named, in order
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

struct Loader {
  const std::string& home;
  std::string relative_base;  // where relative Include paths start
  // The files being read, outermost first: a file that includes itself, directly or through
  // others, is not read again inside itself.
  std::vector<std::pair<dev_t, ino_t>> reading = {};

  std::vector<Line> File(const std::string& path, int depth) {
    std::vector<Line> lines;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return lines;
    const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
    if (std::find(reading.begin(), reading.end(), file) != reading.end()) return lines;
    std::ifstream in(path);
    if (!in) return lines;
    reading.push_back(file);
    std::string text;
    while (std::getline(in, text)) {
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
            auto sub = File(file, depth + 1);
            std::move(sub.begin(), sub.end(), std::back_inserter(include.included));
          }
        }
        lines.push_back(std::move(include));
      } else if (!args.empty()) {
        lines.push_back({Line::kSetting, {std::move(args[0])}, key, {}});
      }
    }
    reading.pop_back();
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

// The first value of key among lines, starting with active and never matching a Host line
// when never_match is set (an Include inside a block that does not apply).
std::optional<std::string> Find(const std::vector<Line>& lines, std::string_view alias,
                                std::string_view key, bool active, bool never_match) {
  for (const auto& line : lines) {
    switch (line.kind) {
      case Line::kHost:
        active = !never_match && HostLineMatches(line, alias);
        break;
      case Line::kMatch:
        active = false;
        break;
      case Line::kInclude:
        if (auto v = Find(line.included, alias, key, active, !active)) return v;
        break;
      case Line::kSetting:
        if (active && EqualFold(line.key, key)) return line.args[0];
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
  for (std::size_t k = 0; k < files.size(); ++k) {
    // The first file is the user's: its relative Include paths start in ~/.ssh.
    Loader loader{home, k == 0 ? home + "/.ssh" : system_dir};
    // Each file starts afresh, as if it began with "Host *".
    lines->push_back({Line::kHost, {"*"}, "Host", {}});
    auto read = loader.File(files[k], 0);
    std::move(read.begin(), read.end(), std::back_inserter(*lines));
  }
  Config config;
  config.lines_ = std::move(lines);
  config.home_ = home;
  return config;
}

std::optional<std::string> Config::Get(std::string_view alias, std::string_view key) const {
  if (!lines_) return std::nullopt;
  auto value = Find(*lines_, alias, key, true, false);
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
    return Config::Load(files, home);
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
