#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace capturing {

// The screens listed now, with every screen that was listed before (the same monitor handle,
// number and primary flag) replaced by its earlier object, brought up to date with Update(): a
// running share holds that object and follows a new size. `isNew` is called for each screen that
// was not listed before. Both adapters' screen types fit (Handle, Number, IsMainScreen, Update).
template <typename Screen, typename OnNew>
void KeepListedScreens(const std::vector<std::shared_ptr<Screen>>& before, std::vector<std::shared_ptr<Screen>>& now,
                       OnNew isNew) {
  for (auto& s : now) {
    auto same = std::find_if(before.begin(), before.end(), [&](const auto& old) {
      return old->Handle() == s->Handle() && old->Number() == s->Number() && old->IsMainScreen() == s->IsMainScreen();
    });
    if (same != before.end()) {
      (*same)->Update();
      s = *same;
    } else {
      isNew(*s);
    }
  }
}

}  // namespace capturing
