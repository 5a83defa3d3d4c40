/*
 * Carries one call of the CLI to the server. main reads all of standard input and hands it with
 * the environment to run, which chooses the route and the body; post makes the request and turns
 * its result into an Outcome. main then writes the activity mark to the terminal and prints the
 * answer or the problem. A missing setting or a failed request comes back as an Outcome with code
 * 1 and a problem text.
 */
#include "apps/desktop/src/hook/hook.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "apps/desktop/src/lifecycle/process/child.h"
#include "apps/desktop/src/lifecycle/health/curl_handles.h"

namespace morvalix::desktop::hook {

namespace {

// A hook holds up the CLI while it runs.
constexpr long kTimeoutMs = 10000;

using curlh::collect;
using curlh::CurlDeleter;
using curlh::ListDeleter;

// An unset variable and one set to nothing both come back as an empty string, so run refuses them
// alike.
std::string lookup(const Env& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Starts from failure: code stays 1 until a 2xx status sets it to 0. On failure answer is left
// empty, so the CLI is not given an error body to read.
Outcome post(const std::string& url, const std::string& token, const std::string& body) {
  Outcome o;
  o.code = 1;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    o.problem = "morvalix-hook: no HTTP client";
    return o;
  }
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + token).c_str()));
  // "Expect: 100-continue" would hold a large payload for a second.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // A redirect is not followed, so the bearer goes to the given address alone; a 3xx status then
  // falls outside 200 to 299 and is reported as a problem.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string turns proxies off, including one named in the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so body must outlive the transfer; the
  // explicit size lets it hold zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &o.answer);
  if (auto rc = curl_easy_perform(h); rc != CURLE_OK) {
    // The transfer may break after part of the answer was collected, and that part is dropped.
    o.answer.clear();
    o.problem = std::string("morvalix-hook: ") + curl_easy_strerror(rc);
    return o;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) {
    o.code = 0;
  } else {
    o.problem = "morvalix-hook: the server answered " + std::to_string(status) + ": " + o.answer;
    o.answer.clear();
  }
  return o;
}

}  // namespace

std::optional<std::string> quota_url(std::string_view hook_url) {
  if (!hook_url.ends_with(kHookPath)) return std::nullopt;
  return std::string(hook_url.substr(0, hook_url.size() - kHookPath.size())) + std::string(kQuotaPath);
}

std::optional<bool> activity(std::string_view payload) {
  // With exceptions off, malformed input gives a discarded value, which is not an object and so
  // sets no activity.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("hook_event_name") || !j["hook_event_name"].is_string()) return std::nullopt;
  const auto& name = j["hook_event_name"].get_ref<const std::string&>();
  if (name == "UserPromptSubmit") return true;
  if (name == "Stop" || name == "SessionEnd") return false;
  return std::nullopt;
}

Outcome run(bool status, std::string_view input, const Env& env) {
  const std::string url = lookup(env, "MORVALIX_HOOK_URL");
  const std::string token = lookup(env, "MORVALIX_MCP_TOKEN");
  if (url.empty() || token.empty()) {
    return {1, "", "morvalix-hook: MORVALIX_HOOK_URL and MORVALIX_MCP_TOKEN must be set", std::nullopt};
  }
  if (!status) {
    Outcome o = post(url, token, std::string(input));
    // Set whatever the request's result: a Stop the server refused still turns the terminal idle.
    o.working = activity(input);
    return o;
  }
  auto target = quota_url(url);
  if (!target) return {1, "", "morvalix-hook: MORVALIX_HOOK_URL is not a hook address", std::nullopt};
  auto j = nlohmann::json::parse(input, nullptr, false);
  // A status line without limits has nothing for the server.
  if (!j.is_object() || !j.contains("rate_limits")) return {};
  nlohmann::json body = nlohmann::json::object();
  body["rate_limits"] = j["rate_limits"];
  return post(*target, token, body.dump());
}

int main(int argc, char** argv) {
  const bool status = argc > 1 && std::string_view(argv[1]) == kStatusArg;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Outcome o = run(status, input, lifecycle::process::own_environment());
  curl_global_cleanup();
  if (o.working) {
    // No controlling terminal: nobody is watching for the mark.
    const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    // The mark goes to the terminal itself, which keeps it out of the answer the CLI reads from
    // standard output.
    if (tty >= 0) {
      const std::string_view mark = *o.working ? kWorkingMark : kIdleMark;
      (void)!::write(tty, mark.data(), mark.size());
      ::close(tty);
    }
  }
  std::cout << o.answer << std::flush;
  if (!o.problem.empty()) std::cerr << o.problem << "\n";
  return o.code;
}

}  // namespace morvalix::desktop::hook
