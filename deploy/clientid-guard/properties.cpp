// The properties of a message as the guard plugin reads and rewrites them: a copy of each kind a
// PUBLISH carries, their size on the wire, and the "sender" user property it replaces.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "guard.h"

namespace clientid_guard {

// Copies one property of any kind to the end of a list.
bool copyProperty(const mosquitto_property* p, mosquitto_property** to) {
  // The identifier fixes the type of the value, so each case pairs the read and the add of that
  // one type. The new entry goes to the end of the list, so copying a list front to back keeps its
  // order.
  const int id = mosquitto_property_identifier(p);
  switch (id) {
    case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR: {
      std::uint8_t v = 0;
      // The last argument, false, makes the search start at p itself; true would skip p and read a
      // later property with the same identifier.
      mosquitto_property_read_byte(p, id, &v, false);
      return mosquitto_property_add_byte(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL: {
      std::uint32_t v = 0;
      mosquitto_property_read_int32(p, id, &v, false);
      return mosquitto_property_add_int32(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_TOPIC_ALIAS: {
      std::uint16_t v = 0;
      mosquitto_property_read_int16(p, id, &v, false);
      return mosquitto_property_add_int16(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER: {
      std::uint32_t v = 0;
      mosquitto_property_read_varint(p, id, &v, false);
      return mosquitto_property_add_varint(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_CORRELATION_DATA: {
      void* v = nullptr;
      std::uint16_t length = 0;
      // The read allocates a copy that belongs to this function, and the add makes its own, so v
      // is freed whether or not the add succeeded.
      if (mosquitto_property_read_binary(p, id, &v, &length, false) == nullptr) return false;
      const int rc = mosquitto_property_add_binary(to, id, v, length);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_RESPONSE_TOPIC:
    case MQTT_PROP_CONTENT_TYPE: {
      char* v = nullptr;
      if (mosquitto_property_read_string(p, id, &v, false) == nullptr) return false;
      const int rc = mosquitto_property_add_string(to, id, v);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_USER_PROPERTY: {
      char *k = nullptr, *v = nullptr;
      if (mosquitto_property_read_string_pair(p, id, &k, &v, false) == nullptr) return false;
      const int rc = mosquitto_property_add_string_pair(to, id, k, v);
      std::free(k);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    default:
      // True here means dropped without an error: the caller goes on and the new list lacks the
      // property.
      return true;  // nothing else belongs on a PUBLISH
  }
}

// About how many bytes a list of properties takes on the wire.
std::uint64_t propertyBytes(const mosquitto_property* list) {
  std::uint64_t n = 0;
  for (const mosquitto_property* p = list; p != nullptr; p = mosquitto_property_next(p)) {
    const int id = mosquitto_property_identifier(p);
    switch (id) {
      case MQTT_PROP_USER_PROPERTY: {
        char *k = nullptr, *v = nullptr;
        if (mosquitto_property_read_string_pair(p, id, &k, &v, false) != nullptr) {
          // One identifier byte and a two-byte length before each string make the 5: "sender" with
          // "bob" counts 5 + 6 + 3 = 14.
          n += 5 + std::strlen(k) + std::strlen(v);
        }
        // After a failed read these may still be null, which free accepts.
        std::free(k);
        std::free(v);
        break;
      }
      case MQTT_PROP_RESPONSE_TOPIC:
      case MQTT_PROP_CONTENT_TYPE: {
        char* v = nullptr;
        // Only one string here, so 3: the identifier and one two-byte length.
        if (mosquitto_property_read_string(p, id, &v, false) != nullptr) n += 3 + std::strlen(v);
        std::free(v);
        break;
      }
      case MQTT_PROP_CORRELATION_DATA: {
        void* v = nullptr;
        std::uint16_t length = 0;
        if (mosquitto_property_read_binary(p, id, &v, &length, false) != nullptr) n += 3 + length;
        std::free(v);
        break;
      }
      default:
        // The most a numeric property takes: an identifier and four bytes, as for the expiry
        // interval. A topic alias takes 3 and is counted as 5.
        n += 5;
    }
  }
  // Zero for an empty list; the length field that precedes the properties in the packet is not
  // counted.
  return n;
}

bool isSender(const mosquitto_property* p) {
  if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) return false;
  char *k = nullptr, *v = nullptr;
  if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &k, &v, false) == nullptr) {
    return false;
  }
  // The match is exact, case included, and the value plays no part.
  const bool sender = std::strcmp(k, kSender) == 0;
  std::free(k);
  std::free(v);
  return sender;
}

}  // namespace clientid_guard
