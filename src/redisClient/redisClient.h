// The one cache client of the process. Values are the JSON of records (or
// texts) under text keys, stored with a 120-second expiry. Each read tells
// its own outcome apart: a hit, a missing key (kNotFound), a value that does
// not decode (kInvalid), or a failed command (kTimeout, kUnavailable, or
// kOther for an error reply of the server). Safe to use from many threads at
// once.
//
// A cache that hangs or cannot be reached costs a request at most the setting
// redis_timeout (milliseconds, default 500; read by Initialize), however many
// keys it reads or writes: each command ends by then, its connect and second
// try included. A command that failed for good makes every later one of the
// same request, and every one of the same thread for a second, fail at once
// without reaching the cache (writes too); then one command of that thread
// tries again, and from its success on the cache is used as before. The
// commands of a thread waiting on a cache that stopped answering all fail
// together, at the first of their deadlines. Outside a fiber (start-up,
// tools, tests) a command is a request of its own, run the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"
#include "platform/json.h"

namespace redisClient {

struct Connection;  // the cache server's address and the command deadline

struct RedisClient {
  std::shared_ptr<Connection> c;  // set at start, before any request

  // GET key and decode its JSON into dest (a record or a std::string).
  // kInvalid when the value does not decode; dest may then be partly filled.
  // On any other error dest is unchanged.
  template <class T>
  platform::Error GetKey(std::string_view key, T& dest) {
    platform::Result<std::string> raw = GetRaw(key);
    if (!raw) return raw.err();
    if (platform::Error err = platform::DecodeJson(*raw, dest))
      return platform::Error(platform::Error::kInvalid, err.Text());
    return platform::Error();
  }

  // A cached record, which counts only when it decodes whole: a JSON object
  // whose every member takes, decoded over a copy of dest. Anything else (a
  // value of another shape, a field of the wrong type) is kInvalid. dest
  // changes only on a hit.
  template <class T>
  platform::Error GetRecord(std::string_view key, T& dest) {
    return getRecord(key, dest, [](const T&) { return true; });
  }
  // The same, and the record must also carry want in its field id: another
  // id's record, or a zero one, is kInvalid too.
  template <class T, class Id>
  platform::Error GetRecord(std::string_view key, T& dest, Id T::*id, const std::type_identity_t<Id>& want) {
    return getRecord(key, dest, [&](const T& r) { return r.*id == want; });
  }

  // Encode value as JSON and SET it under key with the 120-second expiry.
  template <class T>
  platform::Error SetKey(std::string_view key, const T& value) {
    const platform::Result<std::string> text = platform::EncodeJson(value);
    if (!text) return text.err();
    return SetRaw(key, *text);
  }

  // The stored text of key: kNotFound for a missing key, else the command's
  // failure.
  platform::Result<std::string> GetRaw(std::string_view key);
  // SET key to text with the 120-second expiry.
  platform::Error SetRaw(std::string_view key, std::string_view text);

 private:
  template <class T, class Carries>
  platform::Error getRecord(std::string_view key, T& dest, const Carries& carries) {
    platform::Result<std::string> raw = GetRaw(key);
    if (!raw) return raw.err();
    T work = dest;
    if (!isObject(*raw) || platform::DecodeJson(*raw, work) || !carries(work))
      return platform::Error(platform::Error::kInvalid, "redis: " + std::string(key) + " holds no record asked for");
    dest = std::move(work);
    return platform::Error();
  }
  // Whether text opens a JSON object: a record decodes from nothing else,
  // though a JSON null would leave it as it was.
  static bool isObject(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{';
  }
};

// Makes a client from the settings, pings it ("Unable to connect to redis "
// and the error to the log file when that fails) and returns the shared object.
RedisClient& Initialize();
// The shared object as start-up left it, for callers that do not make a
// client of their own (before the first Initialize every command fails).
RedisClient& Shared();

}  // namespace redisClient
