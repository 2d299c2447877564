// A reader of OpenSSH client configuration files that answers one key for one host alias. It reads
// what the program uses (HostName, Port, User, IdentityFile) and nothing else: Include with globs,
// Host pattern lists with "*", "?" and "!" negation, the first value of a key winning. Match blocks
// are skipped. Lines it cannot make sense of, and files it cannot read or that are no regular
// files, are passed over. Each file is read once however often it is named, and what one
// configuration may hold is bounded (bytes, lines, files): past a bound nothing more is read, the
// lines before it answer, and Cut says where it was cut.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform::sshconfig {

class Config {
 public:
  // Reads the files in order (the user's file first, then the system one). home is used for "~"
  // and for Include paths given relative to the user's ".ssh" folder; system_dir for relative
  // Include paths of the system file.
  static Config Load(const std::vector<std::string>& files, const std::string& home,
                     const std::string& system_dir = "/etc/ssh");

  // The first value given for key (matched without regard to case) in a block that applies to
  // alias, with "~/" expanded in IdentityFile and "%h" in HostName; nullopt when none is given.
  std::optional<std::string> Get(std::string_view alias, std::string_view key) const;
  // Get with the defaults: "22" for Port, "~/.ssh/identity" for IdentityFile, empty otherwise.
  std::string Answer(std::string_view alias, std::string_view key) const;
  // Empty when every file was read whole; else which file was cut where, and by which bound.
  const std::string& Cut() const { return cut_; }

  struct Line;

 private:
  std::shared_ptr<const std::vector<Line>> lines_;
  std::string home_;
  std::string cut_;
};

// The user's configuration ("~/.ssh/config", then "/etc/ssh/ssh_config"), read once per process.
const Config& UserConfig();

// True when host matches the pattern: "*" any run of characters, "?" any one, ASCII case ignored.
bool MatchPattern(std::string_view host, std::string_view pattern);

}  // namespace tessary::platform::sshconfig
