// The share sheet of a desktop, which has no system sheet: a shared item is kept where the
// player can pass it on. Its text goes to the clipboard (when there is a display), the item is
// written into a folder of its own ("shared" in the data folder) as share-N.txt, with share-N.png
// beside it for a picture, and a notice tells the player where. Answers on the next frame.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/services/share_sheet.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::sdl {

class DesktopShareSheet final : public services::ShareSheet {
 public:
  DesktopShareSheet(engine::Engine& engine, std::filesystem::path folder);
  ~DesktopShareSheet() override;
  DesktopShareSheet(const DesktopShareSheet&) = delete;
  DesktopShareSheet& operator=(const DesktopShareSheet&) = delete;

  void ShareText(const std::string& text, const std::string& chooserTitle,
                 services::ShareDone done) override;
  void ShareImage(const std::string& imagePath, const std::string& text, const std::string& subject,
                  services::ShareDone done) override;
  void CancelAll() override;

  // Tells the player where a share went (title, message). By default a message box of the
  // desktop when a display is there, else the log.
  std::function<void(const std::string&, const std::string&)> notice;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Saved {
    std::string where;  // the file the player should look at
    std::string error;
  };
  Saved Save(const std::string& text, const std::string& subject, const std::string* image);
  void Answer(services::ShareOutcome outcome, services::ShareDone done);

  engine::Engine& engine_;
  std::filesystem::path folder_;
  // Answers posted to the engine check this, so a sheet destroyed (or cancelled) first answers
  // nothing.
  std::shared_ptr<std::uint64_t> generation_;
};

}  // namespace kestrova::sdl
