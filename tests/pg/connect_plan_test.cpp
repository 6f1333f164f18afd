// How a connection string is connected: one attempt per host of a list,
// each with that host's address and port and every other option, and
// keepalives added where the string has none of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pg/connect_plan.hpp"
#include "pg/connection_string.hpp"

namespace {

using Options = std::map<std::string, std::string>;

Options parsed(const std::string& dsn) {
  auto options = pg::ParseConnectionString(dsn);
  EXPECT_TRUE(options.ok()) << dsn << ": " << (options ? "" : options.error().message);
  return options ? Options(options->begin(), options->end()) : Options{};
}

std::vector<Options> attempts(const std::string& dsn) {
  std::vector<Options> out;
  for (const auto& attempt : pg::ConnectAttempts(dsn)) {
    out.push_back(parsed(attempt.dsn));
  }
  return out;
}

std::vector<std::string> dsns(const std::vector<pg::ConnectAttempt>& attempts) {
  std::vector<std::string> out;
  for (const auto& attempt : attempts) {
    out.push_back(attempt.dsn);
  }
  return out;
}

// The environment's libpq variables unset while a test runs.
class NoPgEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) {
      if (const char* value = std::getenv(v)) {
        saved_[v] = value;
      }
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kVariables) {
      ::unsetenv(v);
    }
    for (const auto& [k, v] : saved_) {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  static constexpr const char* kVariables[] = {"PGHOST", "PGHOSTADDR", "PGPORT", "PGSERVICE",
                                               "PGTARGETSESSIONATTRS"};
  std::map<std::string, std::string> saved_;
};

using ConnectAttempts = NoPgEnvironment;

TEST_F(ConnectAttempts, OnePerHostWithItsAddressAndPortAndEveryOtherOption) {
  struct Case {
    const char* what;
    std::string dsn;
    std::vector<Options> expected;
  };
  const std::vector<Case> cases = {
      {"two hosts, one port for both",
       "host=db1,db2 port=5432 dbname=quill connect_timeout=2 target_session_attrs=read-write",
       {{{"host", "db1"},
         {"port", "5432"},
         {"dbname", "quill"},
         {"connect_timeout", "2"},
         {"target_session_attrs", "read-write"}},
        {{"host", "db2"},
         {"port", "5432"},
         {"dbname", "quill"},
         {"connect_timeout", "2"},
         {"target_session_attrs", "read-write"}}}},
      {"a port per host, addresses beside names, quoted values kept",
       R"(host=a.example,b.example hostaddr=10.0.0.1,10.0.0.2 port=6001,6002 password='it\'s')",
       {{{"host", "a.example"},
         {"hostaddr", "10.0.0.1"},
         {"port", "6001"},
         {"password", "it's"},
         {"target_session_attrs", "any"}},
        {{"host", "b.example"},
         {"hostaddr", "10.0.0.2"},
         {"port", "6002"},
         {"password", "it's"},
         {"target_session_attrs", "any"}}}},
      {"addresses only, no port: libpq's default port for each",
       "hostaddr=10.0.0.1,10.0.0.2",
       {{{"hostaddr", "10.0.0.1"}, {"target_session_attrs", "any"}},
        {{"hostaddr", "10.0.0.2"}, {"target_session_attrs", "any"}}}},
      {"an empty item is libpq's default host, still named",
       "host=,db2",
       {{{"host", ""}, {"target_session_attrs", "any"}},
        {{"host", "db2"}, {"target_session_attrs", "any"}}}},
      {"prefer-standby: every host as a standby, then every host as any",
       "host=db1,db2 target_session_attrs=prefer-standby",
       {{{"host", "db1"}, {"target_session_attrs", "standby"}},
        {{"host", "db2"}, {"target_session_attrs", "standby"}},
        {{"host", "db1"}, {"target_session_attrs", "any"}},
        {{"host", "db2"}, {"target_session_attrs", "any"}}}},
      {"a URI with two hosts",
       "postgresql://db1:6001,db2:6002/quill?target_session_attrs=primary",
       {{{"host", "db1"},
         {"port", "6001"},
         {"dbname", "quill"},
         {"target_session_attrs", "primary"}},
        {{"host", "db2"},
         {"port", "6002"},
         {"dbname", "quill"},
         {"target_session_attrs", "primary"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attempts(c.dsn), c.expected) << c.what;
  }
}

TEST_F(ConnectAttempts, OneAsGivenForOneHostOrListsLibpqWouldRefuse) {
  for (const std::string dsn : {
           "",
           "host=db1 port=5432 dbname=quill",
           "host=/run/postgresql",
           "host=db1,db2 port=1,2,3",         // more ports than hosts
           "host=db1,db2 hostaddr=10.0.0.1",  // fewer addresses than hosts
           "service=quill",
           "host='unterminated",
       }) {
    EXPECT_EQ(dsns(pg::ConnectAttempts(dsn)), std::vector<std::string>{dsn}) << dsn;
  }
}

TEST_F(ConnectAttempts, TheEnvironmentStandsForWhatTheStringLeavesOut) {
  ::setenv("PGHOST", "db1,db2", 1);
  ::setenv("PGPORT", "7000", 1);
  ::setenv("PGTARGETSESSIONATTRS", "read-write", 1);
  EXPECT_EQ(attempts("dbname=quill"),
            (std::vector<Options>{{{"host", "db1"},
                                   {"port", "7000"},
                                   {"dbname", "quill"},
                                   {"target_session_attrs", "read-write"}},
                                  {{"host", "db2"},
                                   {"port", "7000"},
                                   {"dbname", "quill"},
                                   {"target_session_attrs", "read-write"}}}));
  // The string's own list wins over the environment's.
  EXPECT_EQ(attempts("host=only").size(), 1U);
  // A service file's hosts win over the environment's: libpq reads those.
  ::setenv("PGSERVICE", "quill", 1);
  EXPECT_EQ(dsns(pg::ConnectAttempts("dbname=quill")), std::vector<std::string>{"dbname=quill"});
}

// A host noted silent goes after the others until it answers again; the
// others keep their order, and prefer-standby's rounds theirs.
TEST_F(ConnectAttempts, SilentHostsAreTriedLastUntilTheyAnswer) {
  auto hostsIn = [](const std::vector<pg::ConnectAttempt>& attempts) {
    std::vector<std::string> out;
    for (const auto& a : attempts) {
      out.push_back(parsed(a.dsn)["host"] + "/" + parsed(a.dsn)["target_session_attrs"]);
    }
    return out;
  };
  pg::SilentHosts silent;
  const auto three = pg::ConnectAttempts("host=db1,db2,db3 port=5432");
  EXPECT_EQ(hostsIn(silent.Order(three)),
            (std::vector<std::string>{"db1/any", "db2/any", "db3/any"}));
  silent.NoteSilent(three[0].host);
  EXPECT_EQ(hostsIn(silent.Order(three)),
            (std::vector<std::string>{"db2/any", "db3/any", "db1/any"}));
  // The same host in another string with the same address and port.
  const auto prefer =
      pg::ConnectAttempts("host=db1,db2 port=5432 target_session_attrs=prefer-standby");
  EXPECT_EQ(hostsIn(silent.Order(prefer)),
            (std::vector<std::string>{"db2/standby", "db2/any", "db1/standby", "db1/any"}));
  silent.NoteAnswered(three[0].host);
  EXPECT_EQ(hostsIn(silent.Order(three)),
            (std::vector<std::string>{"db1/any", "db2/any", "db3/any"}));
  // A string tried as given has no other host to go before it.
  silent.NoteSilent(pg::ConnectAttempts("host=db1")[0].host);
  EXPECT_EQ(silent.Order(pg::ConnectAttempts("host=db1")).size(), 1U);
}

using Keepalives = NoPgEnvironment;

TEST_F(Keepalives, AddedWhereTheStringSetsNoneOfItsOwn) {
  const Options ours = {{"keepalives_idle", "5"},
                        {"keepalives_interval", "2"},
                        {"keepalives_count", "2"},
                        {"tcp_user_timeout", "9000"}};
  auto with = [&ours](Options given) {
    for (const auto& [k, v] : ours) {
      given.emplace(k, v);  // the string's own value stays
    }
    return given;
  };
  const struct {
    std::string dsn;
    Options expected;
  } cases[] = {
      {"", ours},
      {"host=db1,db2 dbname=quill", with({{"host", "db1,db2"}, {"dbname", "quill"}})},
      {"keepalives_idle=60 tcp_user_timeout=0",
       with({{"keepalives_idle", "60"}, {"tcp_user_timeout", "0"}})},
      {"keepalives=0", with({{"keepalives", "0"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(pg::WithKeepalives(c.dsn)), c.expected) << c.dsn;
  }
  // Left to libpq: a string it rejects, and a service file's settings.
  for (const std::string dsn : {"nonsense", "service=quill dbname=x"}) {
    EXPECT_EQ(pg::WithKeepalives(dsn), dsn);
  }
  ::setenv("PGSERVICE", "quill", 1);
  EXPECT_EQ(pg::WithKeepalives("dbname=x"), "dbname=x");
}

}  // namespace
