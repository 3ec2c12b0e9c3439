// The game's picture chooser: a grid of the pictures (.png, .jpg, .jpeg) in one folder, scrolled
// by rows, with their names under small previews and a cancel control. Previews are made one per
// frame, so a folder of large photos never stalls a frame for long; a file that does not read
// shows an empty preview and can still be chosen (the caller finds out that it does not load).
//
//   chooser.Open(folder, [](const std::filesystem::path& file) { ... }, [] { /* cancelled */ });
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/scene_object.h"

namespace kestrova {

// The user's picture folder: XDG_PICTURES_DIR of the user-dirs file ($XDG_CONFIG_HOME or
// ~/.config, user-dirs.dirs), else ~/Pictures.
std::filesystem::path DefaultPicturesFolder();
// The same from a user-dirs text and a home folder; ~/Pictures when the text names none.
std::filesystem::path PicturesFolderFrom(std::string_view userDirs,
                                         const std::filesystem::path& home);

// The picture files directly in `folder`, by name; at most `max`. A folder that cannot be read
// gives none and says why in `problem`.
std::vector<std::filesystem::path> ListPictures(const std::filesystem::path& folder,
                                                std::size_t max, std::string* problem = nullptr);

class PictureChooserController : public engine::Controller {
 public:
  static constexpr int kColumns = 4;
  static constexpr int kRows = 4;
  static constexpr std::size_t kMaxFiles = 2000;
  static constexpr int kPreviewPixels = 160;

  // Set by the layout: kColumns * kRows cells, row by row, each a button with a child picture
  // "Preview" and a child text "Name"; the folder line, the empty-folder note, the scroll
  // controls.
  std::vector<engine::GameObject*> cells;
  engine::Text* folderText = nullptr;
  engine::Text* emptyText = nullptr;
  engine::GameObject* upButton = nullptr;
  engine::GameObject* downButton = nullptr;

  void Open(const std::filesystem::path& folder,
            std::function<void(const std::filesystem::path&)> chosen,
            std::function<void()> cancelled);
  // The cancel control: closes, and tells the caller.
  void Cancel();
  // A cell was tapped: closes, and hands over its file.
  void Choose(int cell);
  // Scrolls by whole rows, within the list.
  void Scroll(int rows);

  void Update(double dt) override;
  void OnDestroy() override;

  const std::vector<std::filesystem::path>& files() const { return files_; }
  int firstRow() const { return firstRow_; }
  // The runtime picture name of file i's preview.
  static std::string PreviewName(std::size_t file);

 private:
  void Show();
  void Close();
  void DropPreviews();

  std::vector<std::filesystem::path> files_;
  std::vector<bool> previewTried_;
  int firstRow_ = 0;
  std::function<void(const std::filesystem::path&)> chosen_;
  std::function<void()> cancelled_;
};

}  // namespace kestrova
