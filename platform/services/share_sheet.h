// The platform's share sheet: the player picks where a text (or a picture with a text) goes, in
// a screen of the platform's own. Asynchronous: `done` runs later on the main thread, exactly
// once, unless CancelAll ran first. The player may close the sheet without sharing (cancelled),
// and the platform may fail (no such file, nothing to share with).
#pragma once

#include <functional>
#include <string>

namespace kestrova::services {

struct ShareOutcome {
  bool cancelled = false;
  std::string error;  // empty when the item was handed on (or the sheet was cancelled)
  // Where the platform put the item, when it says (a desktop's folder); may be empty.
  std::string where;

  bool shared() const { return !cancelled && error.empty(); }
};
using ShareDone = std::function<void(const ShareOutcome&)>;

class ShareSheet {
 public:
  virtual ~ShareSheet() = default;

  // Plain text, offered under the chooser's title.
  virtual void ShareText(const std::string& text, const std::string& chooserTitle,
                         ShareDone done) = 0;
  // An image file (PNG) with a text and a subject (which may be empty). The file is read when
  // the sheet opens; a missing one fails.
  virtual void ShareImage(const std::string& imagePath, const std::string& text,
                          const std::string& subject, ShareDone done) = 0;
  // Drops every pending share: none of their callbacks runs.
  virtual void CancelAll() = 0;
};

// A device without a share sheet: every share fails, at once.
class NoShareSheet final : public ShareSheet {
 public:
  void ShareText(const std::string&, const std::string&, ShareDone done) override { Refuse(done); }
  void ShareImage(const std::string&, const std::string&, const std::string&,
                  ShareDone done) override {
    Refuse(done);
  }
  void CancelAll() override {}

 private:
  static void Refuse(const ShareDone& done) {
    if (done) done({false, "this device has no share sheet", ""});
  }
};

}  // namespace kestrova::services
