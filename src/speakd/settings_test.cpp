#include "speakd/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloudsim/certificate.h"
#include "speakd/settings_table.h"
#include "support/pattern.h"
#include "util/file.h"
#include "util/temp_dir.h"

namespace speakd {
namespace {

using testing::Pattern;

ServiceSettings From(std::map<std::string, std::string> env) {
  return ReadSettings([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Every field, in the order of ServiceSettings, so that one comparison shows them all.
std::vector<std::string> Fields(const ServiceSettings& s) {
  return {s.api_key,          s.secret_key,       s.cloud.TokenBaseURL,
          s.cloud.TTSBaseURL, s.cloud.ASRBaseURL, s.cloud.CAFile,
          s.unreadable};
}

// All that was read, as one text, so that two readings compare at once.
std::string Everything(const ServiceSettings& s) {
  const auto number = [](const std::optional<std::int32_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  std::string out;
  for (const std::string& field :
       {s.api_key, s.secret_key, s.cloud.TokenBaseURL, s.cloud.TTSBaseURL, s.cloud.ASRBaseURL,
        s.cloud.CAFile, number(s.voice.person), number(s.voice.speed), number(s.voice.pitch),
        number(s.voice.volume), s.player_timeout ? s.player_timeout->text : "-", s.chime, s.cache_dir,
        std::to_string(s.cache_max), std::string(s.split ? "sentences" : "whole"),
        std::to_string(s.max_text), s.max_text_invalid, s.fallback, s.mqtt_url, s.mqtt_username,
        s.mqtt_password,
        s.mqtt_ca_file, s.site_id, s.ha_discovery, std::string(s.release ? "release" : "debug"),
        std::to_string(s.max_connections), std::to_string(s.head_budget), s.access_token,
        s.unreadable, s.invalid}) {
    out += field + "|";
  }
  return out;
}

// A scratch directory with a file of a real CA certificate in it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto made = cloudsim::MakeCertificate(std::chrono::hours(1));
    ASSERT_TRUE(made.has_value()) << made.error();
    ca_pem = made->ca_pem;
    Write("ca.pem", ca_pem);
  }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir / name, std::ios::binary) << content;
  }

  const util::TempDir dir = util::TempDir::Make("speakd-settings-test").value();
  const std::string ca = dir / "ca.pem";
  std::string ca_pem;
};

TEST_F(SettingsTest, DefaultsAndOverrides) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> fields;
  } cases[] = {
      {{},
       {"", "", "https://aip.baidubce.com", "https://tsn.baidu.com", "https://vop.baidu.com", "",
        ""}},
      {{{"SPEAKD_API_KEY", "k"},
        {"SPEAKD_SECRET_KEY", "s"},
        {"SPEAKD_TTS_BASE_URL", "http://127.0.0.1:9000"},
        {"SPEAKD_CA_FILE", ca}},
       {"k", "s", "https://aip.baidubce.com", "http://127.0.0.1:9000", "https://vop.baidu.com", ca,
        ""}},
  };
  for (const auto& c : cases) {
    const auto settings = From(c.env);
    EXPECT_EQ(Fields(settings), c.fields);
    EXPECT_TRUE(CheckSettings(settings).has_value());
  }
}

TEST_F(SettingsTest, CredentialFilesWinOverTheVariables) {
  const std::string creds = dir / "creds";
  std::filesystem::create_directory(creds);
  std::filesystem::create_directory(dir / "unreadable");
  std::filesystem::create_directory(dir / "unreadable/secret_key");
  const std::map<std::string, std::string> variables = {{"SPEAKD_API_KEY", "env-api"},
                                                        {"SPEAKD_SECRET_KEY", "env-secret"}};
  const struct {
    const char* name;
    std::string dir;  // CREDENTIALS_DIRECTORY; empty: unset
    std::string api_file, secret_file;  // "-": no such file
    std::string api_key, secret_key, unreadable;
  } cases[] = {
      {"unset", "", "file-api\n", "file-secret\n", "env-api", "env-secret", ""},
      {"both files", creds, "file-api\n", "file-secret\r\n", "file-api", "file-secret", ""},
      {"one file", creds, "file-api", "-", "file-api", "env-secret", ""},
      {"only one line break goes", creds, "a\n\n", "s\r\r\n", "a\n", "s\r", ""},
      {"a lone CR stays", creds, "a\r", "s \n", "a\r", "s ", ""},
      {"empty files", creds, "", "\n", "", "", ""},
      {"no such directory", dir / "missing", "-", "-", "env-api", "env-secret", ""},
      {"a file that cannot be read", dir / "unreadable", "-", "-", "env-api", "env-secret",
       "CREDENTIALS_DIRECTORY: read " + dir / "unreadable/secret_key" + ": is a directory"},
  };
  for (const auto& c : cases) {
    for (const auto& [file, content] : {std::pair{"api_key", c.api_file}, {"secret_key", c.secret_file}}) {
      std::filesystem::remove(creds + "/" + file);
      if (content != "-") std::ofstream(creds + "/" + file, std::ios::binary) << content;
    }
    auto env = variables;
    if (!c.dir.empty()) env["CREDENTIALS_DIRECTORY"] = c.dir;
    const auto settings = From(env);
    EXPECT_EQ(settings.api_key, c.api_key) << c.name;
    EXPECT_EQ(settings.secret_key, c.secret_key) << c.name;
    EXPECT_EQ(settings.unreadable, c.unreadable) << c.name;
    const auto checked = CheckSettings(settings);
    EXPECT_EQ(checked ? std::string("(passes)") : checked.error(),
              c.unreadable.empty() ? "(passes)" : c.unreadable)
        << c.name;
  }
}

TEST_F(SettingsTest, BadBaseAddressesNameTheVariable) {
  const std::pair<const char*, const char*> cases[] = {
      {"SPEAKD_TOKEN_BASE_URL", "http://aip.example.com"},
      {"SPEAKD_TOKEN_BASE_URL", "aip.example.com"},
      {"SPEAKD_TTS_BASE_URL", "ftp://tsn.example.com"},
      {"SPEAKD_TTS_BASE_URL", ""},
      {"SPEAKD_ASR_BASE_URL", "https://"},
      {"SPEAKD_ASR_BASE_URL", "https://user:pw@vop.example.com"},
  };
  for (const auto& [name, value] : cases) {
    const auto ok = CheckSettings(From({{name, value}}));
    ASSERT_FALSE(ok.has_value()) << name << "=" << value;
    EXPECT_TRUE(ok.error().starts_with(name)) << ok.error();
  }
}

TEST_F(SettingsTest, TheVoiceAndThePlayersTimeLimit) {
  const auto unset = From({});
  EXPECT_FALSE(unset.voice.person || unset.voice.speed || unset.voice.pitch || unset.voice.volume);
  EXPECT_FALSE(unset.player_timeout.has_value());

  const auto set = From({{"SPEAKD_VOICE", "4"},
                         {"SPEAKD_SPEED", "7"},
                         {"SPEAKD_PITCH", "0"},
                         {"SPEAKD_VOLUME", "15"},
                         {"SPEAKD_PLAYER_TIMEOUT", "1m30s"}});
  EXPECT_TRUE(CheckSettings(set).has_value());
  EXPECT_EQ(set.voice.person, 4);
  EXPECT_EQ(set.voice.speed, 7);
  EXPECT_EQ(set.voice.pitch, 0);
  EXPECT_EQ(set.voice.volume, 15);
  ASSERT_TRUE(set.player_timeout.has_value());
  EXPECT_EQ(set.player_timeout->length, std::chrono::seconds(90));
  EXPECT_EQ(set.player_timeout->text, "1m30s");

  // The record names the variable and the rule, never the value.
  const std::pair<std::map<std::string, std::string>, std::string> bad[] = {
      {{{"SPEAKD_SPEED", "16"}}, "SPEAKD_SPEED: must be an integer from 0 to 15"},
      {{{"SPEAKD_VOICE", "-3"}}, "SPEAKD_VOICE: must be a non-negative integer"},
      {{{"SPEAKD_VOLUME", ""}}, "SPEAKD_VOLUME: must be an integer from 0 to 15"},
      {{{"SPEAKD_PLAYER_TIMEOUT", "0s"}}, "SPEAKD_PLAYER_TIMEOUT: must be more than zero"},
      {{{"SPEAKD_PLAYER_TIMEOUT", "soon"}},
       "SPEAKD_PLAYER_TIMEOUT: must be a duration such as 90s, 2m or 1m30s"},
      {{{"SPEAKD_PITCH", "x"}, {"SPEAKD_PLAYER_TIMEOUT", "y"}},
       "SPEAKD_PITCH: must be an integer from 0 to 15"},
      {{{"SPEAKD_VOICE", "x"}, {"SPEAKD_VOLUME", "99"}},
       "SPEAKD_VOICE: must be a non-negative integer"},
      {{{"SPEAKD_MAX_CONNECTIONS", "0"}},
       "SPEAKD_MAX_CONNECTIONS: must be an integer from 1 to 1000000"},
      {{{"SPEAKD_MAX_CONNECTIONS", "1000001"}},
       "SPEAKD_MAX_CONNECTIONS: must be an integer from 1 to 1000000"},
      {{{"SPEAKD_MAX_CONNECTIONS", "2k"}},
       "SPEAKD_MAX_CONNECTIONS: must be an integer from 1 to 1000000"},
      {{{"SPEAKD_HEAD_BUDGET", "0"}}, "SPEAKD_HEAD_BUDGET: must be more than 0"},
      {{{"SPEAKD_HEAD_BUDGET", "1T"}}, "SPEAKD_HEAD_BUDGET: unknown suffix (K, M or G)"},
      {{{"SPEAKD_SPLIT", "words"}}, "SPEAKD_SPLIT: must be sentences"},
      {{{"SPEAKD_SPLIT", "sentences"}, {"SPEAKD_MAX_TEXT", "0"}},
       "SPEAKD_MAX_TEXT: must be more than 0"},
      {{{"SPEAKD_SPLIT", "sentences"}, {"SPEAKD_MAX_TEXT", "1025K"}},
       "SPEAKD_MAX_TEXT: must be at most 1M (1048576 bytes)"},
      {{{"SPEAKD_FALLBACK", "espeak"}}, "SPEAKD_FALLBACK: must be espeak-ng"},
  };
  for (const auto& [env, error] : bad) {
    const auto checked = CheckSettings(From(env));
    EXPECT_EQ(checked ? std::string("(passes)") : checked.error(), error);
  }
}

// SPEAKD_MAX_TEXT counts only with pieces: without them even a bad value is no error.
TEST(SettingsTable, TheLongestTextIsReadOnlyWithPieces) {
  const struct {
    std::map<std::string, std::string> env;
    bool split;
    std::size_t max_text;
    std::string checked;
  } cases[] = {
      {{}, false, 16384, "(passes)"},
      {{{"SPEAKD_SPLIT", ""}}, false, 16384, "(passes)"},
      {{{"SPEAKD_MAX_TEXT", "lots"}}, false, 16384, "(passes)"},
      {{{"SPEAKD_SPLIT", "sentences"}}, true, 16384, "(passes)"},
      {{{"SPEAKD_SPLIT", "sentences"}, {"SPEAKD_MAX_TEXT", "1M"}}, true, 1048576, "(passes)"},
      {{{"SPEAKD_SPLIT", "sentences"}, {"SPEAKD_MAX_TEXT", "2000"}}, true, 2000, "(passes)"},
      {{{"SPEAKD_SPLIT", "sentences"}, {"SPEAKD_MAX_TEXT", "lots"}}, true, 16384,
       "SPEAKD_MAX_TEXT: not a number"},
  };
  for (const auto& c : cases) {
    const auto settings = From(c.env);
    const auto checked = CheckSettings(settings);
    EXPECT_EQ(settings.split, c.split);
    EXPECT_EQ(settings.max_text, c.max_text);
    EXPECT_EQ(checked ? std::string("(passes)") : checked.error(), c.checked);
  }
}

TEST(SettingsTable, EachRowIsReadIntoItsOwnPlaceAndItsDefaultIsWhatUnsetMeans) {
  const std::string unset = Everything(From({}));
  std::set<std::string> names, reads;
  for (const Setting& row : SettingsTable()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "named twice";
    EXPECT_TRUE(std::string_view(row.name).starts_with("SPEAKD_"));
    EXPECT_FALSE(row.description.empty());
    EXPECT_EQ(FindSetting(row.name), &row);
    if (row.parse == nullptr) {  // the unit's: speakd does not read it
      EXPECT_EQ(Everything(From({{row.name, "127.0.0.1:1"}})), unset);
      continue;
    }
    // A value that is no row's default; each row puts it somewhere else.
    const bool mode = row.name == std::string_view("SPEAKD_MODE");
    const bool fallback = row.name == std::string_view("SPEAKD_FALLBACK");
    const std::string read =
        Everything(From({{row.name, mode ? "release" : fallback ? "espeak-ng" : "7"}}));
    EXPECT_NE(read, unset) << "a value changes nothing";
    EXPECT_TRUE(reads.insert(read).second) << "read into the place of another row";
    // The voice's defaults are the cloud's: unset, no option is sent at all.
    if (row.default_text.empty() || row.name == std::string_view("SPEAKD_VOICE") ||
        row.name == std::string_view("SPEAKD_SPEED") ||
        row.name == std::string_view("SPEAKD_PITCH") ||
        row.name == std::string_view("SPEAKD_VOLUME")) {
      continue;
    }
    EXPECT_EQ(Everything(From({{row.name, std::string(row.default_text)}})), unset);
  }
  EXPECT_EQ(FindSetting("SPEAKD_VOLUMNE"), nullptr);

  // The credentials, and only they, are blanked from the environment and come from files.
  std::map<std::string, std::string> credentials;
  for (const Setting& row : SettingsTable()) {
    if (!row.Credential()) continue;
    credentials[row.name] = std::string(row.credential_file);
    // A credential's file is read into the settings through its parser.
    EXPECT_NE(row.parse, nullptr) << row.name;
  }
  EXPECT_EQ(credentials, (std::map<std::string, std::string>{
                             {"SPEAKD_ACCESS_TOKEN", "access_token"},
                             {"SPEAKD_API_KEY", "api_key"},
                             {"SPEAKD_MQTT_PASSWORD", "mqtt_password"},
                             {"SPEAKD_MQTT_USERNAME", "mqtt_username"},
                             {"SPEAKD_SECRET_KEY", "secret_key"},
                         }));
}

TEST(SettingsTable, TheModeIsReleaseForReleaseOnly) {
  const std::pair<std::map<std::string, std::string>, bool> cases[] = {
      {{}, false},
      {{{"SPEAKD_MODE", "release"}}, true},
      {{{"SPEAKD_MODE", "debug"}}, false},
      {{{"SPEAKD_MODE", "RELEASE"}}, false},  // no error either: the mode only hides notices
      {{{"SPEAKD_MODE", ""}}, false},
  };
  for (const auto& [env, release] : cases) {
    const auto settings = From(env);
    EXPECT_EQ(settings.release, release) << (env.empty() ? "(unset)" : env.begin()->second);
    EXPECT_TRUE(settings.invalid.empty()) << settings.invalid;
  }
}

TEST(SettingsTable, UnknownSettingsAreTheSpeakdNamesOfNoRow) {
  const struct {
    const char* name;
    std::vector<const char*> environment;
    std::vector<std::string> unknown;
  } cases[] = {
      {"none", {}, {}},
      {"known and foreign names",
       {"SPEAKD_VOLUME=9", "SPEAKD_ADDR=:8080", "SPEAKD_MODE=release", "PATH=/bin", "HOME=/root",
        "speakd_volumne=9", "XSPEAKD_VOLUMNE=1", "CREDENTIALS_DIRECTORY=/run"},
       {}},
      {"misspelt, sorted and once each",
       {"SPEAKD_VOLUMNE=9", "SPEAKD_API_KEY=k", "SPEAKD_WERROR=ON", "SPEAKD_VOLUMNE=3", "SPEAKD_=x",
        "SPEAKD_SPED"},
       {"SPEAKD_", "SPEAKD_SPED", "SPEAKD_VOLUMNE", "SPEAKD_WERROR"}},
      {"a name that only starts like a row",
       {"SPEAKD_CACHE=1", "SPEAKD_CACHE_DIRS=/x"},
       {"SPEAKD_CACHE", "SPEAKD_CACHE_DIRS"}},
  };
  for (const auto& c : cases) {
    auto environment = c.environment;
    environment.push_back(nullptr);
    EXPECT_EQ(UnknownSettings(environment.data()), c.unknown) << c.name;
  }
}

// The manuals name every row and no other SPEAKD_ variable: speakd(8)'s ENVIRONMENT list, the
// README's settings table (with the defaults), and the packaged settings file.
std::set<std::string> Names(std::string_view text) {
  static const Pattern name("SPEAKD_[A-Z0-9_]+");
  const std::vector<std::string> found = name.FindAll(text);
  return {found.begin(), found.end()};
}

std::set<std::string> TableNames() {
  std::set<std::string> names;
  for (const Setting& row : SettingsTable()) names.insert(row.name);
  return names;
}

std::vector<std::string> SourceLines(const std::string& path) {
  const auto text = util::ReadFile(std::string(SPEAKD_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(text.has_value()) << path;
  std::vector<std::string> lines;
  std::istringstream in(text.value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SettingsTable, TheManualPageListsEveryRow) {
  // The terms of its ENVIRONMENT section: the lines that are not indented.
  std::set<std::string> listed;
  bool inside = false;
  for (const std::string& line : SourceLines("docs/man/speakd.8.scd")) {
    if (line.starts_with("# ")) inside = line == "# ENVIRONMENT";
    if (inside && line.starts_with("*")) listed.merge(Names(line));
  }
  EXPECT_EQ(listed, TableNames());
}

TEST(SettingsTable, TheReadmesTableListsEveryRowWithItsDefault) {
  // The settings table is the one that holds SPEAKD_API_KEY; a table is a run of lines that
  // start with '|'.
  const auto holds_the_key = [](const std::vector<std::string>& lines) {
    return std::ranges::any_of(lines,
                               [](const auto& l) { return l.starts_with("| `SPEAKD_API_KEY`"); });
  };
  std::vector<std::string> table, run;
  for (const std::string& line : SourceLines("README.md")) {
    if (line.starts_with("|")) {
      run.push_back(line);
      continue;
    }
    if (holds_the_key(run)) table = run;
    run.clear();
  }
  if (holds_the_key(run)) table = run;
  std::set<std::string> listed;
  for (const std::string& line : table) {
    if (!line.starts_with("| `SPEAKD_")) continue;
    const std::string first = line.substr(0, line.find('|', 1));
    for (const std::string& name : Names(first)) {
      listed.insert(name);
      const Setting* row = FindSetting(name);
      if (row == nullptr) continue;  // the comparison of the names shows it
      EXPECT_NE(line.find(row->default_text, first.size()), std::string::npos)
          << name << "'s default " << row->default_text << " is not in: " << line;
    }
  }
  EXPECT_EQ(listed, TableNames());
}

TEST(SettingsTable, ThePackagedSettingsFileNamesOnlyRows) {
  std::set<std::string> named;
  for (const std::string& line : SourceLines("packaging/speakd.env")) {
    static const Pattern assignment("^#?(SPEAKD_[A-Z0-9_]+)=.*");
    if (const auto groups = assignment.Groups(line)) named.insert(groups->front());
  }
  EXPECT_FALSE(named.empty());
  std::set<std::string> unknown;
  std::ranges::set_difference(named, TableNames(), std::inserter(unknown, unknown.end()));
  EXPECT_EQ(unknown, std::set<std::string>{});
}

TEST_F(SettingsTest, ACAFileThatCannotServeIsFoundAtStartUp) {
  Write("empty.pem", "");
  Write("garbage.pem", "not a certificate\n");
  Write("broken.pem", "-----BEGIN CERTIFICATE-----\nbm90IGRlcg==\n-----END CERTIFICATE-----\n");
  Write("closed.pem", ca_pem);
  ::chmod((dir / "closed.pem").c_str(), 0);
  const bool root = ::geteuid() == 0;  // reads anything: then that row passes

  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {ca, ""},
      {dir / "missing.pem", "read " + dir / "missing.pem" + ": no such file or directory"},
      {dir.Path(), "read " + dir.Path() + ": is a directory"},
      {dir / "closed.pem", root ? "" : "read " + dir / "closed.pem" + ": permission denied"},
      {dir / "empty.pem", dir / "empty.pem" + ": no PEM certificate in it"},
      {dir / "garbage.pem", dir / "garbage.pem" + ": no PEM certificate in it"},
      {dir / "broken.pem", dir / "broken.pem" + ": no PEM certificate in it"},
  };
  for (const auto& [path, error] : cases) {
    const auto checked = speechsdk::CheckCAFile(path);
    EXPECT_EQ(checked ? std::string() : checked.error().Text(), error) << path;
    // In the service's settings, the record names the variable.
    const auto service = CheckSettings(From({{"SPEAKD_CA_FILE", path}}));
    EXPECT_EQ(service ? std::string() : service.error(),
              error.empty() ? "" : "SPEAKD_CA_FILE: " + error)
        << path;
  }
}

TEST_F(SettingsTest, AChimeThatCannotBePlayedIsFoundAtStartUp) {
  Write("chime.wav", "RIFF");
  Write("closed.wav", "RIFF");
  ::chmod((dir / "closed.wav").c_str(), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;  // reads anything: then that row passes

  const std::pair<std::string, std::string> cases[] = {
      {"", ""},  // no chime
      {dir / "chime.wav", ""},
      {dir / "missing.wav", "open " + dir / "missing.wav" + ": no such file or directory"},
      {dir.Path(), dir.Path() + ": not a regular file"},
      {dir / "closed.wav", root ? "" : "open " + dir / "closed.wav" + ": permission denied"},
      {dir / "fifo.wav", dir / "fifo.wav" + ": not a regular file"},  // not waited on
      {"/dev/null", "/dev/null: not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    const auto settings = From({{"SPEAKD_CHIME", path}});
    EXPECT_EQ(settings.chime, path);
    const auto checked = CheckSettings(settings);
    EXPECT_EQ(checked ? std::string() : checked.error(),
              error.empty() ? "" : "SPEAKD_CHIME: " + error)
        << path;
  }
  EXPECT_EQ(From({}).chime, "");
}

TEST(ForgetCredentials, BlanksTheValuesWhereTheyLayAndRemovesThem) {
  setenv("SPEAKD_API_KEY", "api-value", 1);
  setenv("SPEAKD_SECRET_KEY", "secret-value", 1);
  setenv("SPEAKD_MQTT_USERNAME", "mqtt-user", 1);
  setenv("SPEAKD_MQTT_PASSWORD", "mqtt-password", 1);
  setenv("SPEAKD_MQTT_URL", "mqtt://127.0.0.1", 1);
  setenv("SPEAKD_FORGET_TEST", "kept", 1);
  setenv("CREDENTIALS_DIRECTORY", "/run/credentials/speakd.service", 1);
  const char* api = std::getenv("SPEAKD_API_KEY");
  const char* secret = std::getenv("SPEAKD_SECRET_KEY");
  const char* mqtt_user = std::getenv("SPEAKD_MQTT_USERNAME");
  const char* mqtt_password = std::getenv("SPEAKD_MQTT_PASSWORD");
  ForgetCredentialsInEnvironment();
  EXPECT_EQ(std::string(api, 9), std::string(9, '\0'));
  EXPECT_EQ(std::string(secret, 12), std::string(12, '\0'));
  EXPECT_EQ(std::string(mqtt_user, 9), std::string(9, '\0'));
  EXPECT_EQ(std::string(mqtt_password, 13), std::string(13, '\0'));
  for (const char* name : {"SPEAKD_API_KEY", "SPEAKD_SECRET_KEY", "SPEAKD_MQTT_USERNAME",
                           "SPEAKD_MQTT_PASSWORD", "CREDENTIALS_DIRECTORY"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  // Settings that are not secret stay.
  EXPECT_STREQ(std::getenv("SPEAKD_MQTT_URL"), "mqtt://127.0.0.1");
  EXPECT_STREQ(std::getenv("SPEAKD_FORGET_TEST"), "kept");
  unsetenv("SPEAKD_MQTT_URL");
  unsetenv("SPEAKD_FORGET_TEST");
}

TEST_F(SettingsTest, TheBrokerSettingsAndTheirDefaults) {
  const auto unset = From({});
  EXPECT_EQ((std::vector<std::string>{unset.mqtt_url, unset.mqtt_username, unset.mqtt_password,
                                      unset.mqtt_ca_file, unset.site_id}),
            (std::vector<std::string>{"", "", "", "", "default"}));

  const auto set = From({{"SPEAKD_MQTT_URL", "mqtts://broker.example:8883"},
                         {"SPEAKD_MQTT_USERNAME", "board"},
                         {"SPEAKD_MQTT_PASSWORD", "pw"},
                         {"SPEAKD_MQTT_CA_FILE", ca},
                         {"SPEAKD_SITE_ID", "kitchen"}});
  EXPECT_EQ((std::vector<std::string>{set.mqtt_url, set.mqtt_username, set.mqtt_password,
                                      set.mqtt_ca_file, set.site_id}),
            (std::vector<std::string>{"mqtts://broker.example:8883", "board", "pw", ca,
                                      "kitchen"}));
  const auto checked = CheckSettings(set);
  EXPECT_TRUE(checked.has_value()) << checked.error();
}

TEST_F(SettingsTest, BadBrokerSettingsNameTheVariableAndHideTheSecrets) {
  Write("garbage.pem", "not a certificate\n");
  const std::string url = "mqtt://127.0.0.1:1883";
  const std::string password = "BrokerPassword0123456789";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // empty: passes
  } cases[] = {
      // Without a broker URL the broker's other settings are not used, so not checked either.
      {"no URL",
       {{"SPEAKD_MQTT_PASSWORD", password},
        {"SPEAKD_SITE_ID", ""},
        {"SPEAKD_MQTT_CA_FILE", dir / "missing.pem"}},
       ""},
      {"an empty URL is none", {{"SPEAKD_MQTT_URL", ""}, {"SPEAKD_SITE_ID", ""}}, ""},
      {"a password without a username",
       {{"SPEAKD_MQTT_URL", url}, {"SPEAKD_MQTT_PASSWORD", password}},
       "SPEAKD_MQTT_PASSWORD: set without SPEAKD_MQTT_USERNAME"},
      {"a username alone", {{"SPEAKD_MQTT_URL", url}, {"SPEAKD_MQTT_USERNAME", "board"}}, ""},
      {"an empty site",
       {{"SPEAKD_MQTT_URL", url}, {"SPEAKD_SITE_ID", ""}},
       "SPEAKD_SITE_ID: must not be empty"},
      {"a missing CA file",
       {{"SPEAKD_MQTT_URL", url}, {"SPEAKD_MQTT_CA_FILE", dir / "missing.pem"}},
       "SPEAKD_MQTT_CA_FILE: read " + dir / "missing.pem" + ": no such file or directory"},
      {"a CA file without a certificate",
       {{"SPEAKD_MQTT_URL", url}, {"SPEAKD_MQTT_CA_FILE", dir / "garbage.pem"}},
       "SPEAKD_MQTT_CA_FILE: " + dir / "garbage.pem" + ": no PEM certificate in it"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["SPEAKD_CA_FILE"] = ca;  // the cloud's settings are good
    const auto checked = CheckSettings(From(env));
    const std::string error = checked ? std::string() : checked.error();
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(error.find(password), std::string::npos) << c.name;
  }
}

// The URL's own rules are the broker part's; here: they are applied, and the error names the
// variable without repeating the URL, which may hold a password pasted into it.
TEST_F(SettingsTest, ABadBrokerUrlNamesTheVariableOnly) {
  for (const std::string url : {"http://broker.example", "broker.example:1883", "mqtt://",
                                "mqtt://board:Secret0123456789@broker.example",
                                "mqtts://broker.example:88x3/speakd"}) {
    const auto checked = CheckSettings(From({{"SPEAKD_CA_FILE", ca}, {"SPEAKD_MQTT_URL", url}}));
    ASSERT_FALSE(checked.has_value()) << url;
    EXPECT_TRUE(checked.error().starts_with("SPEAKD_MQTT_URL: ")) << checked.error();
    EXPECT_GT(checked.error().size(), std::string_view("SPEAKD_MQTT_URL: ").size());
    for (const char* part : {"broker.example", "Secret0123456789", "88x3"}) {
      EXPECT_EQ(checked.error().find(part), std::string::npos) << checked.error();
    }
  }
  for (const char* url : {"mqtt://broker.example", "mqtts://[::1]:8884/", "mqtt://127.0.0.1:1883"}) {
    const auto checked = CheckSettings(From({{"SPEAKD_CA_FILE", ca}, {"SPEAKD_MQTT_URL", url}}));
    EXPECT_TRUE(checked.has_value()) << url << ": " << checked.error();
  }
}

TEST_F(SettingsTest, BrokerCredentialFilesWinOverTheVariables) {
  const std::string creds = dir / "creds";
  std::filesystem::create_directory(creds);
  const std::map<std::string, std::string> variables = {
      {"SPEAKD_MQTT_USERNAME", "env-user"}, {"SPEAKD_MQTT_PASSWORD", "env-password"}};
  const struct {
    const char* name;
    std::string user_file, password_file;  // "-": no such file; "/": a directory there
    std::string username, password, unreadable;
  } cases[] = {
      {"both files", "file-user\n", "file-password\r\n", "file-user", "file-password", ""},
      {"one file", "-", "file-password", "env-user", "file-password", ""},
      {"a file that cannot be read", "file-user", "/", "file-user", "env-password",
       "CREDENTIALS_DIRECTORY: read " + creds + "/mqtt_password: is a directory"},
  };
  for (const auto& c : cases) {
    for (const auto& [file, content] :
         {std::pair{"mqtt_username", c.user_file}, {"mqtt_password", c.password_file}}) {
      std::filesystem::remove(creds + "/" + file);
      if (content == "/") {
        std::filesystem::create_directory(creds + "/" + file);
      } else if (content != "-") {
        std::ofstream(creds + "/" + file, std::ios::binary) << content;
      }
    }
    auto env = variables;
    env["CREDENTIALS_DIRECTORY"] = creds;
    const auto settings = From(env);
    EXPECT_EQ(settings.mqtt_username, c.username) << c.name;
    EXPECT_EQ(settings.mqtt_password, c.password) << c.name;
    EXPECT_EQ(settings.unreadable, c.unreadable) << c.name;
  }
}

TEST_F(SettingsTest, PhraseCacheSettings) {
  EXPECT_FALSE(OpenCache(From({})).value().has_value());
  EXPECT_FALSE(OpenCache(From({{"SPEAKD_CACHE_DIR", ""}})).value().has_value());

  const auto opened = OpenCache(From({{"SPEAKD_CACHE_DIR", dir / "c"}}));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((*opened)->MaxBytes(), 64u << 20);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "c"));
  const auto capped =
      OpenCache(From({{"SPEAKD_CACHE_DIR", dir / "c"}, {"SPEAKD_CACHE_MAX", "2K"}}));
  ASSERT_TRUE(capped.has_value() && capped->has_value());
  EXPECT_EQ((*capped)->MaxBytes(), 2048u);

  // A bad size is refused even without a directory; neither error repeats the value.
  for (const char* bad : {"", "0", "12X", "99999999999999999999"}) {
    const auto settings = From({{"SPEAKD_CACHE_MAX", bad}});
    const auto checked = CheckSettings(settings);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_TRUE(checked.error().starts_with("SPEAKD_CACHE_MAX: ")) << checked.error();
    if (std::string_view(bad).size() > 2) {  // shorter ones could be part of any text
      EXPECT_EQ(checked.error().find(bad), std::string::npos) << checked.error();
    }
  }
  const auto missing = OpenCache(From({{"SPEAKD_CACHE_DIR", dir / "no/such"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("SPEAKD_CACHE_DIR: cannot create ")) << missing.error();
}

}  // namespace
}  // namespace speakd
