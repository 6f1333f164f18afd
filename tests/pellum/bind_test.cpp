#include "pellum/bind.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "testkit.hpp"

namespace pellum {
namespace {

constexpr pid_t kPid = 4242;
constexpr pid_t kParent = 4200;

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

BindEnvironment read(std::map<std::string, std::string> vars) {
  auto env = ReadBindEnvironment(fakeEnv(std::move(vars)), kPid, kParent);
  EXPECT_TRUE(env.ok()) << env.error().message;
  return env.ok() ? *env : BindEnvironment{};
}

TEST(BindTest, DefaultAddressFollowsTheEnvironmentInOrder) {
  const std::map<std::string, std::string> einhorn = {
      {"EINHORN_MASTER_PID", "4200"}, {"EINHORN_FD_COUNT", "1"}, {"EINHORN_FD_0", "5"}};
  const std::map<std::string, std::string> activated = {{"LISTEN_PID", "4242"},
                                                        {"LISTEN_FDS", "2"}};
  auto with = [](std::map<std::string, std::string> a,
                 const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const struct {
    std::map<std::string, std::string> vars;
    const char* address;
  } cases[] = {
      {{}, ":8000"},
      {{{"PORT", "9000"}}, ":9000"},
      {{{"PORT", ""}}, ":8000"},
      {{{"PELLUM_BIND", "127.0.0.1:9001"}, {"PORT", "9000"}}, "127.0.0.1:9001"},
      {{{"PELLUM_BIND", ""}, {"PORT", "9000"}}, ":9000"},
      {with(activated, {{"PORT", "9000"}}), "fd@3"},
      {with(with(activated, einhorn), {{"PORT", "9000"}}), "einhorn@0"},
      {with(einhorn, {{"PELLUM_BIND", "/tmp/s"}}), "/tmp/s"},
      // Someone else's activation or Einhorn master is not ours.
      {{{"LISTEN_PID", "1"}, {"LISTEN_FDS", "2"}}, ":8000"},
      {{{"EINHORN_MASTER_PID", "1"}, {"EINHORN_FD_COUNT", "1"}, {"EINHORN_FD_0", "5"}}, ":8000"},
      // Numbers that are not numbers count as absent.
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "two"}}, ":8000"},
      {{{"LISTEN_PID", "x"}, {"LISTEN_FDS", "2"}}, ":8000"},
      {{{"EINHORN_MASTER_PID", "4200"}, {"EINHORN_FD_COUNT", "many"}}, ":8000"},
      {{{"EINHORN_MASTER_PID", "4200"}, {"EINHORN_FD_COUNT", "0"}}, ":8000"},
  };
  for (const auto& c : cases) {
    std::string vars;
    for (const auto& [k, v] : c.vars) {
      vars += k + "=" + v + " ";
    }
    EXPECT_EQ(DefaultBind(read(c.vars)), c.address) << vars;
  }
}

TEST(BindTest, EinhornDescriptorThatIsNotANumberIsFatal) {
  for (const char* value : {"x", "", "-1"}) {
    auto env = ReadBindEnvironment(fakeEnv({{"EINHORN_MASTER_PID", "4200"},
                                            {"EINHORN_FD_COUNT", "2"},
                                            {"EINHORN_FD_0", "5"},
                                            {"EINHORN_FD_1", value}}),
                                   kPid, kParent);
    ASSERT_FALSE(env.ok()) << value;
    EXPECT_EQ(env.error().message, "bind: einhorn environment initialization error");
  }
  auto missing = ReadBindEnvironment(
      fakeEnv({{"EINHORN_MASTER_PID", "4200"}, {"EINHORN_FD_COUNT", "1"}}), kPid, kParent);
  EXPECT_FALSE(missing.ok());
  // Outside Einhorn the variables are not looked at.
  EXPECT_TRUE(ReadBindEnvironment(fakeEnv({{"EINHORN_FD_COUNT", "1"}, {"EINHORN_FD_0", "x"}}), kPid,
                                  kParent)
                  .ok());
}

TEST(BindTest, AddressErrors) {
  BindEnvironment none;
  BindEnvironment einhorn;
  einhorn.einhorn = true;
  einhorn.einhornFds = {7, 8};
  const struct {
    const char* address;
    const BindEnvironment* env;
    const char* message;
  } cases[] = {
      {"localhost", &none, "error while parsing bind arg localhost"},
      {"", &none, "error while parsing bind arg "},
      {"tcp@1", &none, "error while parsing bind arg tcp@1"},
      {"fd@x", &none, "error while parsing fd fd@x: parsing \"x\": invalid syntax"},
      {"fd@", &none, "error while parsing fd fd@: parsing \"\": invalid syntax"},
      {"fd@99999999999", &none,
       "error while parsing fd fd@99999999999: parsing \"99999999999\": value out of range"},
      {"einhorn@zero", &einhorn,
       "error while parsing einhorn einhorn@zero: parsing \"zero\": invalid syntax"},
      {"einhorn@0", &none, "bind: could not bind einhorn@0: not running under einhorn"},
      {"einhorn@2", &einhorn, "bind: einhorn@2 not found (einhorn only passed 2 fds)"},
      {"einhorn@-1", &einhorn, "bind: einhorn@-1 not found (einhorn only passed 2 fds)"},
  };
  for (const auto& c : cases) {
    auto listener = OpenListener(c.address, *c.env);
    ASSERT_FALSE(listener.ok()) << c.address;
    EXPECT_EQ(listener.error().message, c.message);
  }
}

TEST(BindTest, OpensTcpUnixAndInheritedSockets) {
  auto tcp = OpenListener("127.0.0.1:0", {});
  ASSERT_TRUE(tcp.ok()) << tcp.error().message;
  const uint16_t port = tcp->Port();
  EXPECT_NE(port, 0);
  // A port in use is the system's error.
  auto busy = OpenListener("127.0.0.1:" + std::to_string(port), {});
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message.find("in use"), std::string::npos) << busy.error().message;

  // The same socket, handed over as a descriptor, and under Einhorn.
  const int fd = tcp->Release();
  ::fcntl(fd, F_SETFD, 0);
  BindEnvironment einhorn;
  einhorn.einhorn = true;
  einhorn.einhornFds = {fd};
  MarkInheritedCloseOnExec(einhorn);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  {
    auto inherited = OpenListener("einhorn@0", einhorn);
    ASSERT_TRUE(inherited.ok()) << inherited.error().message;
    EXPECT_EQ(inherited->Port(), port);
    inherited->Release();
  }
  auto byFd = OpenListener("fd@" + std::to_string(fd), {});
  ASSERT_TRUE(byFd.ok()) << byFd.error().message;
  EXPECT_EQ(byFd->Port(), port);
  EXPECT_FALSE(OpenListener("fd@0", {}).ok());  // standard input is no listening socket

  const testkit::TempDir dir("pellum-bind");
  const std::string path = dir.path() + "/s.sock";
  {
    auto unix = OpenListener(path, {});
    ASSERT_TRUE(unix.ok()) << unix.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(unix->LocalAddress(), path);
    EXPECT_FALSE(OpenListener(path, {}).ok());  // the path exists now
  }
}

TEST(BindTest, EinhornAcknowledgementLine) {
  EXPECT_EQ(EinhornAckLine(123), "{\"command\": \"worker:ack\", \"pid\": 123}\n");
  const testkit::TempDir dir("pellum-ack");
  BindEnvironment env;
  env.einhorn = true;
  env.einhornFds = {3};
  env.einhornSockPath = dir.path() + "/einhorn.sock";
  EXPECT_TRUE(WantsEinhornAck(env));
  auto missing = AckEinhorn(env, 77);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find(env.einhornSockPath), std::string::npos);

  auto master = OpenListener(env.einhornSockPath, {});
  ASSERT_TRUE(master.ok());
  ASSERT_TRUE(AckEinhorn(env, 77).ok());
  const int conn = ::accept(master->fd(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char buf[128] = {0};
  std::string got;
  for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(conn);
  EXPECT_EQ(got, "{\"command\": \"worker:ack\", \"pid\": 77}\n");
}

}  // namespace
}  // namespace pellum
