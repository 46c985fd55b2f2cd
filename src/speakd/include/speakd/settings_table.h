// Every setting of the service, one row each: its variable, what it is when unset, how its value is
// read, whether it is a credential, and what it does. Reading the settings, forgetting the
// credentials and telling an operator about a misspelt name all go through this one table, and
// the tests hold speakd(8) and the README to it, so a setting cannot be added in one of them only.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speakd {

struct ServiceSettings;

struct Setting {
  // Puts a value into the settings. The error is the rule the value broke ("must be an integer
  // from 0 to 15"), without the variable's name and never repeating the value.
  using Parser = std::expected<void, std::string> (*)(std::string_view value,
                                                      ServiceSettings& into);

  const char* name;               // the environment variable, "SPEAKD_SPEED"
  std::string_view default_text;  // what unset means, as the manuals show it; empty: nothing
  Parser parse;                   // nullptr: named for the unit's sake, speakd does not read it
  // A credential: removed from the environment once read, never logged, and replaced by the file
  // of this name in CREDENTIALS_DIRECTORY when it is there. Empty for every other setting.
  std::string_view credential_file;
  std::string_view description;  // one line

  constexpr bool Credential() const { return !credential_file.empty(); }
};

// The rows, in the order they are read: the first bad value is the one reported.
std::span<const Setting> SettingsTable();

// The row of a variable, or nullptr.
const Setting* FindSetting(std::string_view name);

// The names of the SPEAKD_* variables in an environment block ("NAME=value" entries, ended by a
// nullptr, as environ is) that no row names: sorted, each once. Values are not looked at.
std::vector<std::string> UnknownSettings(const char* const* environment);

}  // namespace speakd
