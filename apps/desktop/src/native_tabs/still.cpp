/*
 * Takes a JPEG picture of a tab's visible page through its devtools connection and returns it as a
 * data URL.
 */
#include "apps/desktop/src/native_tabs/native_tabs.h"

namespace morvalix::desktop::native_tabs {

Result<std::string> data_url(const nlohmann::json& answer) {
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  // The order of these tests matters: the iterator is read only after the answer is known to be an
  // object that has the member.
  if (!answer.is_object() || data == answer.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) {
    return fail(Error(ErrStillFailed));
  }
  return "data:image/jpeg;base64," + data->get<std::string>();
}

Result<std::string> take(const NativeTabs& tabs, const std::string& id) {
  auto tab = tabs.get(id);
  if (!tab) return fail(tab.error());
  // The visible part only, as the user sees it.
  auto answer = webview_devtools::request(tab->devtools, "Page.captureScreenshot",
                                          {{"format", "jpeg"}, {"quality", 80}, {"captureBeyondViewport", false}});
  if (!answer) return fail(answer.error());
  return data_url(*answer);
}

}  // namespace morvalix::desktop::native_tabs
