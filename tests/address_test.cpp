// Broker addresses as every MQTT tool writes them: mqtt://host[:port] and mqtts://host[:port]
// beside host[:port], alone and in lists, read by the layer's settings, then used for real by
// the server and condctl, plain and over TLS.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dim/Exception.h"
#include "dim/Settings.h"
#include "hostport/HostPort.h"
#include "support/Support.h"

using namespace testing_support;

namespace {

// The brokers of the settings as "host:port" or "host:port tls", one per broker, space-joined.
std::string brokers(const dim::Settings& s) {
  std::string out;
  for (const dim::Settings& one : s.perBroker()) {
    out += (out.empty() ? "" : " ") + one.host + ":" + std::to_string(one.port) +
           (one.usesTls() ? " tls" : "");
  }
  return out;
}

TEST(AddressTest, SchemesHostsAndPortsAreReadAndMistakesNamed) {
  TempDir dir;
  writeFile(dir.file("ca.crt"), "not read here\n");
  struct Case {
    const char* value;
    bool caFile;
    const char* brokers;  // expected, or nullptr for a refusal
    const char* message;  // in the refusal
  };
  const Case cases[] = {
      {"broker", false, "broker:1883", ""},
      {"mqtt://broker", false, "broker:1883", ""},
      {"mqtt://broker:1884", false, "broker:1884", ""},
      {"MQTT://Broker/", false, "Broker:1883", ""},
      {"mqtts://broker", false, "broker:8883 tls", ""},
      {"mqtts://broker:1885", false, "broker:1885 tls", ""},
      {"mqtts://[::1]", false, "::1:8883 tls", ""},
      {"mqtt://[fe80::1]:1886", false, "fe80::1:1886", ""},
      {"mqtt://a:1,b,c:3", false, "a:1 b:1883 c:3", ""},
      {"mqtts://a,mqtts://b:1", false, "a:8883 tls b:1 tls", ""},
      {"mqtt://a:1,mqtts://b", false, nullptr, "mixes brokers with TLS"},
      // A CA file: TLS for a bare host (port 1883 still) and for mqtts://.
      {"broker", true, "broker:1883 tls", ""},
      {"mqtts://broker,c", true, "broker:8883 tls c:1883 tls", ""},
      {"mqtt://broker", true, nullptr,
       "mqtt:// is a connection without TLS, but DIM_BROKER_CAFILE"},
      {"ws://broker", false, nullptr,
       "the scheme 'ws://' is not one of mqtt:// (plain) and mqtts://"},
      {"tcp://broker:1883", false, nullptr, "the scheme 'tcp://'"},
      {"mqtt://broker/dim/#", false, nullptr, "takes no path or topic"},
      {"mqtt://", false, nullptr, "the host is empty"},
      {"mqtts://:8883", false, nullptr, "the host is empty"},
      {"mqtt://broker:0", false, nullptr, "port"},
      {"mqtt://broker:x", false, nullptr, "port"},
      {"mqtt://::1:1883", false, nullptr, "brackets"},
      {"mqtt://a,ws://b", false, nullptr, "(its address 'ws://b')"},
      {"mqtt://user:s3cr3t@broker:1883", false, nullptr, "DIM_BROKER_USERNAME"},
      {"mqtt:/broker", false, nullptr, "port"},
  };
  for (const Case& c : cases) {
    const auto variables = environmentOf(
        {{"DIM_BROKER", c.value}, {"DIM_BROKER_CAFILE", c.caFile ? dir.file("ca.crt") : ""}});
    try {
      const dim::Settings s = dim::Settings::fromEnv(variables);
      EXPECT_NE(c.brokers, nullptr) << c.value << " accepted as " << brokers(s);
      if (c.brokers != nullptr) {
        EXPECT_EQ(brokers(s), c.brokers) << c.value;
      }
    } catch (const dim::ConfigError& e) {
      const std::string what = e.what();
      EXPECT_EQ(c.brokers, nullptr) << c.value << ": " << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << c.value << ": " << what;
      EXPECT_EQ(what.find("s3cr3t"), std::string::npos) << what;
    }
  }
  // Where no scheme is taken (a database's hosts), one is named as such.
  try {
    hostport::parse("postgresql://db:5432");
    ADD_FAILURE() << "a scheme was taken as a host";
  } catch (const hostport::Invalid& e) {
    EXPECT_STREQ(e.what(), "a scheme ('postgresql://') is not taken here: write host[:port]");
  }
}

// A CA and a broker certificate for localhost and 127.0.0.1, made here.
struct Certificates {
  explicit Certificates(const TempDir& dir) : ca(dir.file("ca.crt")) {
    const auto openssl = [](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      const Result r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("ca.key"), "-out",
             ca, "-days", "2", "-subj", "/CN=test ca"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("broker.key"), "-out",
             dir.file("broker.csr"), "-subj", "/CN=localhost"});
    writeFile(dir.file("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    openssl({"x509", "-req", "-in", dir.file("broker.csr"), "-CA", ca, "-CAkey", dir.file("ca.key"),
             "-CAcreateserial", "-out", dir.file("broker.crt"), "-days", "2", "-extfile",
             dir.file("ext.cnf")});
    // user root: mosquitto started as root would read the files as user mosquitto.
    brokerConfig = "allow_anonymous true\nuser root\ncafile " + ca + "\ncertfile " +
                   dir.file("broker.crt") + "\nkeyfile " + dir.file("broker.key") + "\n";
  }
  std::string ca, brokerConfig;
};

// The server and condctl on each form of address: plain mqtt://, mqtts:// against a CA file,
// mqtts:// against the system's CA store (OpenSSL's, which SSL_CERT_FILE stands in for here).
TEST(AddressTest, TheServerAndCondctlConnectWithEachScheme) {
  TempDir dir;
  const Certificates certs(dir);
  Broker plain;
  Broker tls(certs.brokerConfig);
  const std::string connect = "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND";
  ASSERT_EQ(run({binDir() + "/conddb", "create", connect}).status, 0);
  const std::string plainUrl = "mqtt://127.0.0.1:" + std::to_string(plain.port());
  const std::string tlsUrl = "mqtts://localhost:" + std::to_string(tls.port());
  struct Case {
    const char* name;
    Env env;
  };
  const Case cases[] = {
      {"mqtt://", {{"DIM_BROKER", plainUrl}}},
      {"mqtts:// with a CA file", {{"DIM_BROKER", tlsUrl}, {"DIM_BROKER_CAFILE", certs.ca}}},
      {"mqtts:// with the system's CA store",
       {{"DIM_BROKER", tlsUrl}, {"SSL_CERT_FILE", certs.ca}}},
  };
  for (const Case& c : cases) {
    Process server({binDir() + "/conditions_server", connect}, c.env);
    ASSERT_TRUE(server.waitForOutput("DIM SERVER: START")) << c.name << ": " << server.err();
    const Result list = run({binDir() + "/condctl", "list"}, c.env);
    EXPECT_EQ(list.status, 0) << c.name << ": " << list.err;
    EXPECT_EQ(list.out, "/\t-\n") << c.name;
    server.signal(SIGTERM);
    server.wait();
  }
  // A TLS broker whose CA the system does not know, and a plain broker spoken to in TLS.
  const Result unknown = run({binDir() + "/condctl", "list"}, {{"DIM_BROKER", tlsUrl}});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("against the system's CA store"), std::string::npos) << unknown.err;
  const Result notTls = run({binDir() + "/condctl", "list"},
                            {{"DIM_BROKER", "mqtts://127.0.0.1:" + std::to_string(plain.port())},
                             {"DIM_BROKER_CAFILE", certs.ca}});
  EXPECT_EQ(notTls.status, 1) << notTls.out;
}

}  // namespace
