// The agent manifest document as read: every key with its JSON type, before
// any validation. Keys are lower camel case; unknown keys are ignored, a
// repeated key is an error, null means absent for optional keys. Defaults
// ("order", "progressStatus", "capturesTranscript") are applied by
// validate_agent_manifest (validate.hpp), not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"

namespace plaxon::agent {

struct IconSpec {
  std::optional<std::string> vector, asset, symbol, tint, path;
};

struct StatusSpec {
  std::optional<std::vector<std::string>> working, attention;
};

struct HookEventConfig {
  std::optional<std::string> on, event;
  std::string state;
  std::optional<std::string> matcher;
};

struct HookConfig {
  std::optional<std::string> type, file, dir, dialect;
  std::optional<bool> captures_transcript;
  std::optional<std::string> conversation, tool, prompt_title;
  std::vector<HookEventConfig> events;
};

struct SkillsSpec {
  std::optional<std::string> dir;
};

struct ConfigHomeSpec {
  std::optional<std::string> env, path;
};

struct DiscoverFields {
  std::string root, format, id, cwd;
};

struct ResumeFields {
  std::optional<std::string> create, resume, store_root, store_match, transcript_name;
  std::optional<DiscoverFields> discover;
  std::optional<std::string> seed;
};

/// "resume": a preset word (kept as written) or a ResumeFields object.
struct ResumeConfig {
  std::variant<std::string, ResumeFields> value;
};

struct AgentManifest {
  std::string id, name;
  std::optional<std::int64_t> order;
  std::optional<std::string> wire, command, permission_bypass_flag;
  std::optional<ResumeConfig> resume;
  std::optional<std::string> install, install_url;
  std::optional<IconSpec> icon;
  std::optional<StatusSpec> status, title_status;
  std::optional<bool> progress_status;
  std::optional<HookConfig> hooks;
  std::optional<SkillsSpec> skills;
  std::optional<ConfigHomeSpec> config_home;
};

/// Reads one manifest text. The error is the JSON reader's text, ending
/// with the line and column (from 1) at which reading stopped.
Result<AgentManifest> parse_agent_manifest(std::string_view text);

// Field descriptions for the strict JSON layer.
template <class F>
void describe(F& f, IconSpec& r) {
  f.opt("vector", r.vector);
  f.opt("asset", r.asset);
  f.opt("symbol", r.symbol);
  f.opt("tint", r.tint);
  f.opt("path", r.path);
}
template <class F>
void describe(F& f, StatusSpec& r) {
  f.opt("working", r.working);
  f.opt("attention", r.attention);
}
template <class F>
void describe(F& f, HookEventConfig& r) {
  f.opt("on", r.on);
  f.opt("event", r.event);
  f.req("state", r.state);
  f.opt("matcher", r.matcher);
}
template <class F>
void describe(F& f, HookConfig& r) {
  f.opt("type", r.type);
  f.opt("file", r.file);
  f.opt("dir", r.dir);
  f.opt("dialect", r.dialect);
  f.opt("capturesTranscript", r.captures_transcript);
  f.opt("conversation", r.conversation);
  f.opt("tool", r.tool);
  f.opt("promptTitle", r.prompt_title);
  f.req("events", r.events);
}
template <class F>
void describe(F& f, SkillsSpec& r) {
  f.opt("dir", r.dir);
}
template <class F>
void describe(F& f, ConfigHomeSpec& r) {
  f.opt("env", r.env);
  f.opt("path", r.path);
}
template <class F>
void describe(F& f, DiscoverFields& r) {
  f.req("root", r.root);
  f.req("format", r.format);
  f.req("id", r.id);
  f.req("cwd", r.cwd);
}
template <class F>
void describe(F& f, ResumeFields& r) {
  f.opt("create", r.create);
  f.opt("resume", r.resume);
  f.opt("storeRoot", r.store_root);
  f.opt("storeMatch", r.store_match);
  f.opt("transcriptName", r.transcript_name);
  f.opt("discover", r.discover);
  f.opt("seed", r.seed);
}
void read_json(const json::Value& v, ResumeConfig& out, json::Decoder& d);
void write_json(json::Writer& w, const ResumeConfig& value);
template <class F>
void describe(F& f, AgentManifest& r) {
  f.req("id", r.id);
  f.req("name", r.name);
  f.opt("order", r.order);
  f.opt("wire", r.wire);
  f.opt("command", r.command);
  f.opt("permissionBypassFlag", r.permission_bypass_flag);
  f.opt("resume", r.resume);
  f.opt("install", r.install);
  f.opt("installURL", r.install_url);
  f.opt("icon", r.icon);
  f.opt("status", r.status);
  f.opt("titleStatus", r.title_status);
  f.opt("progressStatus", r.progress_status);
  f.opt("hooks", r.hooks);
  f.opt("skills", r.skills);
  f.opt("configHome", r.config_home);
}

}  // namespace plaxon::agent
