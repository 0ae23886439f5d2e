// Reading AMQP URIs: schemes and their default ports, user information, hosts, ports, virtual hosts,
// and the refusal of malformed URIs with a text that never shows the password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/amqp/uri.hpp"

namespace selatan::amqp {
namespace {

struct Readable {
  std::string text;
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  int port;
  std::string vhost;
  bool tls;
};

TEST(AmqpUri, ReadsEachPart) {
  const std::vector<Readable> cases = {
      {"amqp://guest:guest@127.0.0.1:5673/", "amqp", "guest", "guest", "127.0.0.1", 5673, "/", false},
      {"amqp://user:secret@localhost", "amqp", "user", "secret", "localhost", 5672, "/", false},
      {"amqps://user:secret@broker.example", "amqps", "user", "secret", "broker.example", 5671, "/", true},
      {"amqps://user:secret@broker.example:5999/", "amqps", "user", "secret", "broker.example", 5999, "/", true},
      {"AMQP://u:p@Host:1/", "amqp", "u", "p", "Host", 1, "/", false},
      {"amqp://u:p@h:65535", "amqp", "u", "p", "h", 65535, "/", false},
      {"amqp://u:p@h:/", "amqp", "u", "p", "h", 5672, "/", false},
      // Virtual hosts: the path without its leading slash, percent-decoded.
      {"amqp://u:p@h/", "amqp", "u", "p", "h", 5672, "/", false},
      {"amqp://u:p@h", "amqp", "u", "p", "h", 5672, "/", false},
      {"amqp://u:p@h/%2f", "amqp", "u", "p", "h", 5672, "/", false},
      {"amqp://u:p@h/%2F", "amqp", "u", "p", "h", 5672, "/", false},
      {"amqp://u:p@h/sales", "amqp", "u", "p", "h", 5672, "sales", false},
      {"amqp://u:p@h/%2fsales", "amqp", "u", "p", "h", 5672, "/sales", false},
      {"amqp://u:p@h/a/b", "amqp", "u", "p", "h", 5672, "a/b", false},
      {"amqp://u:p@h/sales%20team", "amqp", "u", "p", "h", 5672, "sales team", false},
      {"amqp://u:p@h/a+b", "amqp", "u", "p", "h", 5672, "a+b", false},
      {"amqp://u:p@h//", "amqp", "u", "p", "h", 5672, "/", false},
      // User information: percent-decoded, split at the first colon, ending at the last "@".
      {"amqp://us%40er:p%3Ass%2Fw%25rd@h/", "amqp", "us@er", "p:ss/w%rd", "h", 5672, "/", false},
      {"amqp://user:pa:ss@h/", "amqp", "user", "pa:ss", "h", 5672, "/", false},
      {"amqp://user:p@ss@h/", "amqp", "user", "p@ss", "h", 5672, "/", false},
      {"amqp://user@h/", "amqp", "user", "", "h", 5672, "/", false},
      {"amqp://user:@h/", "amqp", "user", "", "h", 5672, "/", false},
      {"amqp://:@h/", "amqp", "", "", "h", 5672, "/", false},
      {"amqp://h:1234/v", "amqp", "guest", "guest", "h", 1234, "v", false},
      // Hosts: IPv6 in brackets, percent-decoding, localhost when absent.
      {"amqp://u:p@[::1]:5673/", "amqp", "u", "p", "::1", 5673, "/", false},
      {"amqp://u:p@[fe80::1]/", "amqp", "u", "p", "fe80::1", 5672, "/", false},
      {"amqp://u:p@%31%32%37.0.0.1/", "amqp", "u", "p", "127.0.0.1", 5672, "/", false},
      {"amqp://", "amqp", "guest", "guest", "localhost", 5672, "/", false},
      {"amqp://u:p@:5673/v", "amqp", "u", "p", "localhost", 5673, "v", false},
      // The query and the fragment play no part.
      {"amqps://u:p@h/v?heartbeat=5&cacertfile=/x", "amqps", "u", "p", "h", 5671, "v", true},
      {"amqp://u:p@h?x=1", "amqp", "u", "p", "h", 5672, "/", false},
      {"amqp://u:p@h/v#top", "amqp", "u", "p", "h", 5672, "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_uri(c.text);
    ASSERT_TRUE(uri.ok()) << uri.error();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->user, c.user);
    EXPECT_EQ(uri->password, c.password);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->vhost, c.vhost);
    EXPECT_EQ(uri->tls, c.tls);
  }
}

struct Malformed {
  std::string text;
  std::string says;  // a part of the error text
};

TEST(AmqpUri, RefusesMalformedUrisWithoutShowingThePassword) {
  const std::string password = "Sup3rS3cret";
  const std::vector<Malformed> cases = {
      {"", "must begin with amqp:// or amqps://"},
      {"Sup3rS3cret", "must begin with amqp:// or amqps://"},
      {"http://u:Sup3rS3cret@h/", "must begin with amqp:// or amqps://"},
      {"amqp:u:Sup3rS3cret@h/", "must begin with amqp:// or amqps://"},
      {"amqp:/u:Sup3rS3cret@h/", "must begin with amqp:// or amqps://"},
      {"amqpss://u:Sup3rS3cret@h/", "must begin with amqp:// or amqps://"},
      {"amqp://u:Sup3rS3cret@h:0/", "port must be a number from 1 to 65535"},
      {"amqp://u:Sup3rS3cret@h:65536/", "port must be a number from 1 to 65535"},
      {"amqp://u:Sup3rS3cret@h:-1/", "port must be a number from 1 to 65535"},
      {"amqp://u:Sup3rS3cret@h:+1/", "port must be a number from 1 to 65535"},
      {"amqp://u:Sup3rS3cret@h:56x/", "port must be a number from 1 to 65535"},
      {"amqp://u:Sup3rS3cret@h:99999999999999999999/", "port must be a number from 1 to 65535"},
      {"amqp://u:Sup3rS3cret@::1/", "IPv6 address must be written in brackets"},
      {"amqp://u:Sup3rS3cret@%3A%3A1/", "IPv6 address must be written in brackets"},
      {"amqp://u:Sup3rS3cret@host%3a/", "IPv6 address must be written in brackets"},
      {"amqp://u:Sup3rS3cret@[::1/", "lacks its closing bracket"},
      {"amqp://u:Sup3rS3cret@[]/", "not an IPv6 address"},
      {"amqp://u:Sup3rS3cret@[host]/", "not an IPv6 address"},
      {"amqp://u:Sup3rS3cret@[::1]x/", "only a port may follow"},
      {"amqp://u:Sup3rS3cret@h:56/%zz", "bad percent escape in the virtual host"},
      {"amqp://u:Sup3rS3cret@h/%4", "bad percent escape in the virtual host"},
      {"amqp://u:Sup3rS3cret@h/%00", "virtual host contains a NUL"},
      {"amqp://u%2:Sup3rS3cret@h/", "bad percent escape in the user name"},
      {"amqp://u:Sup3rS3cret%@h/", "bad percent escape in the password"},
      {"amqp://u:Sup3rS3cret%00@h/", "password contains a NUL"},
      {"amqp://u%00:Sup3rS3cret@h/", "user name contains a NUL"},
      {"amqp://u:Sup3rS3cret@h%zz/", "bad percent escape in the host"},
      {"amqp://u:Sup3r S3cret@h/", "blank or a control character"},
      {"amqp://u:Sup3rS3cret@h/\n", "blank or a control character"},
      {" amqp://u:Sup3rS3cret@h/", "blank or a control character"},
      {"amqp://u:Sup3rS3cret@h/" + std::string(256, 'v'), "longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto refused = parse_uri(c.text);
    ASSERT_FALSE(refused.ok());
    const std::string& error = refused.error();
    EXPECT_NE(error.find("invalid AMQP URI: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    EXPECT_EQ(error.find("S3cret"), std::string::npos) << error;
  }
  EXPECT_FALSE(parse_uri("nonsense").ok());
}

TEST(AmqpUri, EndpointPutsIpv6InBrackets) {
  EXPECT_EQ(endpoint(*parse_uri("amqp://u:p@[::1]:5673/")), "[::1]:5673");
  EXPECT_EQ(endpoint(*parse_uri("amqps://u:p@broker")), "broker:5671");
}

}  // namespace
}  // namespace selatan::amqp
