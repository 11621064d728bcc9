/*
 * Takes topics apart, makes client ids and nonces, and converts the presence record between
 * ServerInfo and JSON. The topic readers build their heads with the same functions of Topics.h
 * that build whole topics, so both directions stay in step. No state is kept between calls.
 * Malformed input is reported in two ways: validateName and decodePresence throw, while the
 * functions that sort incoming topics and payloads answer with nothing, false or "".
 */
#include "Topics.h"

#include <mosquitto.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "dim/Exception.h"

namespace dim::detail {

namespace {
// The topic must be longer than head, so a topic that ends at the head yields nothing rather than
// an empty name. The rest is returned whole, slashes included: "p/services/a/b" gives "a/b".
std::optional<std::string> nameAfter(const std::string& head, const std::string& topic) {
  if (topic.size() <= head.size() || topic.compare(0, head.size(), head) != 0) return std::nullopt;
  return topic.substr(head.size());
}
}  // namespace

// The empty name makes serviceTopic return just the head, "p/services/" for the prefix "p"; the
// three functions below work the same way.
std::optional<std::string> serviceOf(const std::string& prefix, const std::string& topic) {
  return nameAfter(serviceTopic(prefix, ""), topic);
}
std::optional<std::string> commandOf(const std::string& prefix, const std::string& topic) {
  return nameAfter(commandTopic(prefix, ""), topic);
}
std::optional<std::string> rpcOf(const std::string& prefix, const std::string& topic) {
  return nameAfter(rpcTopic(prefix, ""), topic);
}
std::optional<std::string> serverOf(const std::string& prefix, const std::string& topic) {
  return nameAfter(serverTopic(prefix, ""), topic);
}

std::string idUser(const Settings& settings) {
  return settings.username.empty() ? "anonymous" : settings.username;
}

std::string randomClientId(const Settings& settings) {
  // No '+' or '#' in the random part; its 128 bits cannot be guessed from anything shown.
  std::random_device random;
  std::string id = idUser(settings) + "/";
  // Four draws of 32 bits, each printed as 8 digits with leading zeros kept, give the fixed 32
  // digits. buf has a ninth byte for the closing NUL.
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
    id += buf;
  }
  return id;
}

bool ownReplyTopic(const std::string& prefix, const std::string& responseTopic,
                   const std::optional<std::string>& sender) {
  std::string head = prefix + "/replies/";
  if (sender) {
    // A slash in the sender would move the head into another user's topics: "a/b" would get
    // "p/replies/a/b/", which lies below the replies of "a". A sender that is present but empty is
    // refused too, unlike an absent one.
    if (sender->empty() || sender->find_first_of("/+#") != std::string::npos) return false;
    head = repliesOf(prefix, *sender);
  }
  // As head ends in '/', the sender "ann" does not match "p/replies/anna/1". Something must follow
  // the head, and the explicit length 3 keeps the NUL in the set of refused characters.
  return responseTopic.size() > head.size() && responseTopic.compare(0, head.size(), head) == 0 &&
         responseTopic.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

void validateName(const std::string& kind, const std::string& name) {
  if (name.empty()) throw NameError(kind + " name is empty");
  // Without the length 3 the string would end before its NUL, and a name holding one would pass
  // this test.
  if (name.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    throw NameError(kind + " name '" + name + "' holds '+', '#' or NUL, which topics cannot carry");
  }
  if (mosquitto_validate_utf8(name.data(), static_cast<int>(name.size())) != MOSQ_ERR_SUCCESS) {
    throw NameError(kind + " name is not valid UTF-8");
  }
}

std::string encodePresence(const ServerInfo& info) {
  nlohmann::json j{{"name", info.name},
                   {"host", info.host},
                   {"pid", info.pid},
                   {"started", info.started},
                   {"version", info.version},
                   {"byteOrder", "little-endian"},
                   {"services", nlohmann::json::array()},
                   {"commands", nlohmann::json::array()},
                   {"requests", nlohmann::json::array()}};
  for (const auto& s : info.services) {
    j["services"].push_back({{"name", s.name}, {"format", s.format}, {"empty", s.empty}});
  }
  for (const auto& c : info.commands)
    j["commands"].push_back({{"name", c.name}, {"format", c.format}});
  for (const auto& r : info.requests) j["requests"].push_back({{"name", r.name}});
  if (!info.status.empty()) {
    // With exceptions turned off, bad JSON gives a discarded value, which is no object; the status
    // is then left out and the rest of the record still goes out.
    auto status = nlohmann::json::parse(info.status, nullptr, false);
    if (status.is_object()) j["status"] = std::move(status);
  }
  return j.dump();
}

// Only the names are required: {"name":"s"} decodes to pid 0, empty texts and empty lists. A field
// that is present with the wrong type still throws, and the handler turns that into Error.
ServerInfo decodePresence(const std::string& text) {
  try {
    const auto j = nlohmann::json::parse(text);
    ServerInfo info;
    info.name = j.at("name").get<std::string>();
    info.host = j.value("host", "");
    info.pid = j.value("pid", 0L);
    info.started = j.value("started", "");
    info.version = j.value("version", "");
    for (const auto& s : j.value("services", nlohmann::json::array())) {
      info.services.push_back(
          {s.at("name").get<std::string>(), s.value("format", ""), s.value("empty", false)});
    }
    for (const auto& c : j.value("commands", nlohmann::json::array())) {
      info.commands.push_back({c.at("name").get<std::string>(), c.value("format", "")});
    }
    for (const auto& r : j.value("requests", nlohmann::json::array())) {
      info.requests.push_back({r.at("name").get<std::string>()});
    }
    // contains must come first, because operator[] on a const object may not be used with a
    // missing key.
    if (j.contains("status") && j["status"].is_object()) info.status = j["status"].dump();
    return info;
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("not a presence record: ") + e.what());
  }
}

std::string hostName() {
  char buf[256] = {};
  // The last byte is withheld from gethostname and stays zero, so a name cut off at 255 bytes is
  // still terminated.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Compares one level per round, cutting it from both sides. A '#' counts only as the last level,
// so "a/#/b" matches nothing below "a".
bool topicMatches(std::string_view filter, std::string_view topic) {
  for (;;) {
    const auto fEnd = filter.find('/');
    const std::string_view level = filter.substr(0, fEnd);
    if (level == "#") return fEnd == std::string_view::npos;
    const auto tEnd = topic.find('/');
    if (level != "+" && level != topic.substr(0, tEnd)) return false;
    // The filter is used up, so the topic must be too: "a/+" matches "a/b" but not "a/b/c".
    if (fEnd == std::string_view::npos) return tEnd == std::string_view::npos;
    filter.remove_prefix(fEnd + 1);
    if (tEnd == std::string_view::npos) return filter == "#";  // "a/#" matches "a"
    topic.remove_prefix(tEnd + 1);
  }
}

// Text that does not parse gives "" as well, which differs from kInterimOutcome and so counts as a
// final answer.
std::string outcomeOf(const std::string& json) {
  try {
    const auto j = nlohmann::json::parse(json);
    if (j.is_object() && j.contains("outcome") && j["outcome"].is_string()) {
      return j["outcome"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

std::string newNonce() {
  std::random_device random;
  // Both numbers are decimal, so the nonce holds no ':' that could be confused with the separator
  // of a marker.
  return std::to_string(random()) + std::to_string(random());
}

std::optional<unsigned long> markerNumber(std::string_view payload, const std::string& nonce) {
  // With the nonce "12", "12:7" passes and gives 7; "12:" is too short, and "123:7" has a '3'
  // where the colon belongs. The size test also keeps the index below within the payload.
  if (payload.size() <= nonce.size() + 1 || payload.substr(0, nonce.size()) != nonce ||
      payload[nonce.size()] != ':') {
    return std::nullopt;
  }
  const std::string_view digits = payload.substr(nonce.size() + 1);
  unsigned long n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A sign, a trailing character or a number too large for unsigned long makes the whole marker
  // invalid.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace dim::detail
