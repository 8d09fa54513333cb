#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tarvo::proto {

// Limits the AI is told about in the tool descriptions; the engine enforces
// the same values.
inline constexpr int64_t kDefaultExecTimeoutSeconds = 120;
inline constexpr int64_t kMaxExecTimeoutSeconds = 600;
inline constexpr int64_t kDefaultPollWaitSeconds = 10;
inline constexpr int64_t kMaxPollWaitSeconds = 60;
inline constexpr int64_t kDefaultReadLimitLines = 2000;

enum class FieldType { kString, kInteger, kBoolean, kNullableInteger };

// One argument of a tool, as published in its input schema.
struct FieldSpec {
  std::string_view key;
  FieldType type;
  bool required;
  std::string_view description;
};

// One published tool: what tools/list shows of it and the arguments its
// input schema is built from.
struct ToolSpec {
  std::string name;
  std::string title;
  std::string description;
  bool read_only = false;
  std::span<const FieldSpec> fields;  // the argument record's Fields()
};

// Every tool, in the order tools/list publishes them, built once on first
// use (descriptions filled from the limits above). A new tool is one more
// entry here and nowhere else in the relay.
std::span<const ToolSpec> Catalogue();

// The catalogue's entries one by one.
const ToolSpec& ExecSpec();
const ToolSpec& StartSpec();
const ToolSpec& PollSpec();
const ToolSpec& KillSpec();
const ToolSpec& ReadFileSpec();
const ToolSpec& WriteFileSpec();
const ToolSpec& EditFileSpec();
const ToolSpec& SysinfoSpec();

// Argument records. Decode takes the call's args: an object (or null, giving
// the empty record); unknown members are ignored, absent ones stay empty; a
// member of the wrong JSON type, or args that are not an object, is an error
// with a clear text naming the member. Fields() lists the members in order
// for the published schema.
struct ExecArgs {
  std::string command;
  std::string cwd;
  int64_t timeout = 0;
  static StatusOr<ExecArgs> Decode(const json::Ordered& args);
  static std::span<const FieldSpec> Fields();
};

struct StartArgs {
  std::string command;
  std::string cwd;
  static StatusOr<StartArgs> Decode(const json::Ordered& args);
  static std::span<const FieldSpec> Fields();
};

struct PollArgs {
  std::string job_id;
  std::optional<int64_t> offset;  // absent or null: continue from the cursor
  int64_t wait = 0;
  static StatusOr<PollArgs> Decode(const json::Ordered& args);
  static std::span<const FieldSpec> Fields();
};

struct KillArgs {
  std::string job_id;
  static StatusOr<KillArgs> Decode(const json::Ordered& args);
  static std::span<const FieldSpec> Fields();
};

struct ReadFileArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
  static StatusOr<ReadFileArgs> Decode(const json::Ordered& args);
  static std::span<const FieldSpec> Fields();
};

struct WriteFileArgs {
  std::string path;
  std::string content;
  static StatusOr<WriteFileArgs> Decode(const json::Ordered& args);
  static std::span<const FieldSpec> Fields();
};

struct EditFileArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  static StatusOr<EditFileArgs> Decode(const json::Ordered& args);
  static std::span<const FieldSpec> Fields();
};

struct SysinfoArgs {
  static StatusOr<SysinfoArgs> Decode(const json::Ordered& args);
  static std::span<const FieldSpec> Fields();
};

}  // namespace tarvo::proto
