// Text that stays where it is for as long as any copy of it is kept, whoever owns its bytes: a
// string it took over, or another owner (a mapping of a file), so that a long text is handed on
// without being copied.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pathmole {

class SharedText {
 public:
  // The empty text.
  SharedText() = default;
  // Takes text over (its bytes do not move). Throws std::bad_alloc when memory runs out.
  explicit SharedText(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  // The bytes of view, which stay valid while owner is kept.
  SharedText(std::string_view view, std::shared_ptr<const void> owner)
      : view_(view), owner_(std::move(owner)) {}

  std::string_view view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view_ == b.view_; }

 private:
  std::string_view view_;
  std::shared_ptr<const void> owner_;
};

}  // namespace pathmole
