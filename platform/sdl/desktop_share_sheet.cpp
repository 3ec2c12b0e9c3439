/*
 * Shares by saving: a text, or a picture with its text, goes into numbered files in one folder,
 * and the text onto the clipboard when SDL's video is running. Save picks the number and writes,
 * `notice` tells the player, and Answer posts the outcome to the engine together with the current
 * generation. CancelAll and the destructor change that generation, so answers still waiting are
 * dropped without calling `done`.
 */
#include "platform/sdl/desktop_share_sheet.h"

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/engine/engine.h"

namespace kestrova::sdl {
namespace {

// Enough for years of sharing; past it the folder wants tidying, which the error says.
constexpr int kMaxShares = 100000;

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after closing, since buffered bytes may reach the file only then; a failed open or
  // write shows up here as well.
  return static_cast<bool>(out);
}

}  // namespace

DesktopShareSheet::DesktopShareSheet(engine::Engine& engine, std::filesystem::path folder)
    : engine_(engine), folder_(std::move(folder)), generation_(std::make_shared<std::uint64_t>(0)) {
  notice = [](const std::string& title, const std::string& message) {
    // The message box waits until the player closes it, and the share methods post their answer
    // after that. Without video, or when the box fails, the message goes to the log.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
      if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title.c_str(), message.c_str(),
                                   nullptr) == 0)
        return;
      spdlog::debug("share sheet: no message box ({})", SDL_GetError());
    }
    spdlog::info("{}: {}", title, message);
  };
}

DesktopShareSheet::~DesktopShareSheet() {
  CancelAll();
}

void DesktopShareSheet::CancelAll() {
  ++*generation_;
}

DesktopShareSheet::Saved DesktopShareSheet::Save(const std::string& text,
                                                 const std::string& subject,
                                                 const std::string* image) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return {"", "cannot make the folder " + folder_.string() + ": " + ec.message()};
  for (int n = 1; n <= kMaxShares; ++n) {
    const std::string stem = "share-" + std::to_string(n);
    const auto textFile = folder_ / (stem + ".txt");
    const auto imageFile = folder_ / (stem + ".png");
    // A number is taken if either file exists, so a text and its picture share one number and
    // earlier shares are kept: with share-1.txt and share-2.png present, the next is share-3.
    if (std::filesystem::exists(textFile, ec) || std::filesystem::exists(imageFile, ec)) continue;
    std::string body = subject.empty() ? text : subject + "\n\n" + text;
    if (!WriteFile(textFile, body + "\n")) return {"", "cannot write " + textFile.string()};
    if (image && !WriteFile(imageFile, *image)) return {"", "cannot write " + imageFile.string()};
    return {(image ? imageFile : textFile).string(), ""};
  }
  return {"", "the folder " + folder_.string() + " is full of shares"};
}

void DesktopShareSheet::Answer(services::ShareOutcome outcome, services::ShareDone done) {
  // The weak pointer does not keep the counter alive, so it cannot be locked once the sheet is
  // gone. An answer posted at generation 0 is dropped if CancelAll has since made it 1, while one
  // posted afterwards carries 1 and goes through.
  engine_.Post([weak = std::weak_ptr<std::uint64_t>(generation_), at = *generation_,
                outcome = std::move(outcome), done = std::move(done)] {
    auto generation = weak.lock();
    if (!generation || *generation != at) return;
    if (done) done(outcome);
  });
}

// A desktop offers no choice of where to share, so the chooser's title has nothing to name.
void DesktopShareSheet::ShareText(const std::string& text, const std::string& /*chooserTitle*/,
                                  services::ShareDone done) {
  // A failed copy changes just the wording of the notice; the error in the outcome comes from the
  // save alone.
  const bool copied = SDL_WasInit(SDL_INIT_VIDEO) != 0 && SDL_SetClipboardText(text.c_str()) == 0;
  const Saved saved = Save(text, "", nullptr);
  services::ShareOutcome outcome{false, saved.error, saved.where};
  if (saved.error.empty()) {
    notice("Shared", std::string(copied ? "Copied to the clipboard, and saved" : "Saved") + " as " +
                         saved.where);
  } else {
    spdlog::error("share sheet: {}", saved.error);
  }
  Answer(std::move(outcome), std::move(done));
}

void DesktopShareSheet::ShareImage(const std::string& imagePath, const std::string& text,
                                   const std::string& subject, services::ShareDone done) {
  std::ifstream in(imagePath, std::ios::binary);
  if (!in) {
    // Answered before the clipboard or the folder is touched, so a picture that cannot be opened
    // leaves both as they were.
    Answer({false, "no such file: " + imagePath, ""}, std::move(done));
    return;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string image = bytes.str();
  const bool copied = SDL_WasInit(SDL_INIT_VIDEO) != 0 && SDL_SetClipboardText(text.c_str()) == 0;
  const Saved saved = Save(text, subject, &image);
  services::ShareOutcome outcome{false, saved.error, saved.where};
  if (saved.error.empty()) {
    notice("Shared", "Picture saved as " + saved.where +
                         (copied ? "; its text is on the clipboard" : ", its text beside it"));
  } else {
    spdlog::error("share sheet: {}", saved.error);
  }
  Answer(std::move(outcome), std::move(done));
}

}  // namespace kestrova::sdl
