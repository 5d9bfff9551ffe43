// The one cache client of the process. Values are the JSON of records (or
// texts) under text keys, stored with a 120-second expiry. A missing key and a
// failed command look alike to callers: both are an error and leave the
// destination unchanged. Safe to use from many threads at once.
//
// A cache that hangs or cannot be reached costs a request at most the setting
// redis_timeout (milliseconds, default 500; read by Initialize), however many
// keys it reads or writes: each command ends by then, its connect and second
// try included. In a fiber, a command that failed for good makes every later
// one of the same request, and every one of the same serving thread for a
// second, fail at once without reaching the cache (writes too); then one
// command of that thread tries again, and from its success on the cache is
// used as before. The commands of a thread waiting on a cache that stopped
// answering all fail together, at the first of their deadlines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace redisClient {

struct Connection;  // pooled connections to the cache server

struct RedisClient {
  std::shared_ptr<Connection> c;  // set at start, before any request

  // GET key and decode its JSON into dest (a record or a std::string).
  template <class T>
  platform::Error GetKey(std::string_view key, T& dest) {
    std::string raw;
    if (platform::Error err = GetRaw(key, raw)) return err;
    return platform::DecodeJson(raw, dest);
  }
  // Encode value as JSON and SET it under key with the 120-second expiry.
  template <class T>
  platform::Error SetKey(std::string_view key, const T& value) {
    auto text = platform::EncodeJson(value);
    if (!text) return platform::Error("json: unsupported value");
    return SetRaw(key, *text);
  }
  // EXISTS key: 1 when present, 0 when not or on failure (printed).
  int64_t IfExists(std::string_view key);

  // The stored text of key; an error for a missing key or a failed command.
  platform::Error GetRaw(std::string_view key, std::string& out);
  // SET key to text with the 120-second expiry.
  platform::Error SetRaw(std::string_view key, std::string_view text);
};

// Makes a client from the settings, pings it ("Unable to connect to redis "
// and the error to the log file when that fails) and returns the shared object.
RedisClient& Initialize();
// The shared object as start-up left it, for callers that do not make a
// client of their own (before the first Initialize every command fails).
RedisClient& Shared();

}  // namespace redisClient
