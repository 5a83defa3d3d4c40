#include "server/internal/curlutil/curlutil.h"

namespace morvalix::curlutil {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HeaderList::add(const std::string& line) {
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (!next) return false;
  list_ = next;
  return true;
}

HandlePool::~HandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* HandlePool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HandlePool::give_back(CURL* h) {
  curl_easy_reset(h);
  std::lock_guard lock(mu_);
  idle_.push_back(h);
}

}  // namespace morvalix::curlutil
