/*
 * Finds the user's picture folder, lists the image files in it and drives a scrolling grid of
 * them. Open loads files_ and resets the view, Show writes the rows in view into a fixed set of
 * cells, and Scroll moves firstRow_ and calls Show again. Update adds previews to the engine's
 * picture store under names made from the index in files_, so those names hold for the current
 * list alone and must be removed before the list changes. Choose and Cancel both end through
 * Close, which clears the callbacks.
 */
#include "account/picture_chooser.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/engine/engine.h"
#include "platform/imaging/imaging.h"

namespace kestrova {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Goes by the name alone, so "Photo.JPG" passes whatever it contains. A file that is no picture
// shows up later, when Update fails to decode it.
bool IsPictureName(const std::filesystem::path& file) {
  const std::string ext = Lower(file.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

// Without HOME, or with an empty one, paths are built from the current directory.
std::filesystem::path Home() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path(".");
}

}  // namespace

// The last usable line wins, because found is overwritten as the loop goes on. With home /home/u
// the line XDG_PICTURES_DIR="$HOME/Bilder" gives the value $HOME/Bilder, then the rest /Bilder,
// then /home/u/Bilder. A value that is neither under $HOME nor absolute is passed over.
std::filesystem::path PicturesFolderFrom(std::string_view userDirs,
                                         const std::filesystem::path& home) {
  std::istringstream in{std::string(userDirs)};
  std::string line;
  std::filesystem::path found;
  while (std::getline(in, line)) {
    // XDG_PICTURES_DIR="$HOME/Pictures" or an absolute path, in double quotes.
    const auto start = line.find_first_not_of(" \t");
    // 17 is the length of "XDG_PICTURES_DIR=". A line commented out with # fails the comparison,
    // since its first non-blank character is the #.
    if (start == std::string::npos || line.compare(start, 17, "XDG_PICTURES_DIR=") != 0) continue;
    std::string value = line.substr(start + 17);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
    // The size test comes first: front() and back() need a non-empty string, and a lone quote must
    // not count as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      const std::string rest = value.substr(5);
      // The leading slash is dropped because joining a path with an absolute one discards the left
      // side: home / "/Bilder" would be just /Bilder.
      found = rest.empty() || rest == "/" ? home : home / rest.substr(rest[0] == '/' ? 1 : 0);
    } else if (!value.empty() && value.front() == '/') {
      found = value;
    }
  }
  // In the user-dirs format a folder equal to home means the folder is switched off.
  if (found.empty() || found == home) return home / "Pictures";
  return found;
}

// A file that cannot be opened leaves the text empty, and PicturesFolderFrom then answers with
// Pictures under home.
std::filesystem::path DefaultPicturesFolder() {
  const std::filesystem::path home = Home();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path dirs =
      (config && *config ? std::filesystem::path(config) : home / ".config") / "user-dirs.dirs";
  std::ifstream in(dirs);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return PicturesFolderFrom(text.str(), home);
}

// Sorting comes before the cut, since a directory is read in no particular order and the files
// kept must be the first by name. Files and a message can come back together when the list was
// cut. On plain success problem is not written, so the caller should pass in an empty string.
std::vector<std::filesystem::path> ListPictures(const std::filesystem::path& folder,
                                                std::size_t max, std::string* problem) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (problem) *problem = "cannot read " + folder.string() + ": " + ec.message();
    return files;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fileEc;
    // The separate error code keeps one unreadable entry from ending the listing; that entry is
    // skipped. Symbolic links are followed, so a link to a picture counts as a file.
    if (it->is_regular_file(fileEc) && IsPictureName(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  if (files.size() > max) {
    if (problem)
      *problem = "only the first " + std::to_string(max) + " of " + std::to_string(files.size()) +
                 " pictures are shown";
    files.resize(max);
  }
  return files;
}

std::string PictureChooserController::PreviewName(std::size_t file) {
  return "chooser_preview/" + std::to_string(file);
}

// The old previews go first, because DropPreviews walks the old files_ and previewTried_ to find
// their names. A message about a cut list is logged but not shown, since emptyText is filled only
// when there are no files.
void PictureChooserController::Open(const std::filesystem::path& folder,
                                    std::function<void(const std::filesystem::path&)> chosen,
                                    std::function<void()> cancelled) {
  DropPreviews();
  chosen_ = std::move(chosen);
  cancelled_ = std::move(cancelled);
  std::string problem;
  files_ = ListPictures(folder, kMaxFiles, &problem);
  if (!problem.empty()) spdlog::warn("picture chooser: {}", problem);
  previewTried_.assign(files_.size(), false);
  firstRow_ = 0;
  if (folderText) folderText->text = folder.string();
  if (emptyText) {
    emptyText->text =
        files_.empty() ? (problem.empty() ? "No pictures in this folder" : problem) : std::string();
    emptyText->gameObject().SetActive(files_.empty());
  }
  gameObject().SetActive(true);
  Show();
}

// Can be called at any time to bring the cells in line with files_ and firstRow_. A file without a
// preview gets an empty sprite, which also clears what the cell showed before scrolling.
void PictureChooserController::Show() {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    auto* cell = cells[i];
    if (!cell) continue;
    // With firstRow_ at 2, cell 5 shows file 2 * 4 + 5 = 13.
    const std::size_t file = static_cast<std::size_t>(firstRow_) * kColumns + i;
    const bool used = file < files_.size();
    cell->SetActive(used);
    if (!used) continue;
    if (auto* preview = cell->Find("Preview"))
      if (auto* picture = preview->Get<engine::Picture>())
        picture->sprite = engine().pictures().Find(PreviewName(file)) ? PreviewName(file) : "";
    if (auto* name = cell->Find("Name"))
      if (auto* text = name->Get<engine::Text>()) text->text = files_[file].filename().string();
  }
  // Rounds up to whole rows: 17 files give (17 + 3) / 4 = 5 rows, so the down button shows at row
  // 0 (0 + 4 < 5) and goes at row 1.
  const int rows = static_cast<int>((files_.size() + kColumns - 1) / kColumns);
  if (upButton) upButton->SetActive(firstRow_ > 0);
  if (downButton) downButton->SetActive(firstRow_ + kRows < rows);
}

void PictureChooserController::Scroll(int rows) {
  const int total = static_cast<int>((files_.size() + kColumns - 1) / kColumns);
  // The inner max keeps the upper bound from going below 0, as std::clamp is undefined when the
  // bounds are reversed. Two rows give max(0, -2) = 0, so a short list stays at the top.
  firstRow_ = std::clamp(firstRow_ + rows, 0, std::max(0, total - kRows));
  Show();
}

void PictureChooserController::Update(double) {
  if (!gameObject().activeInHierarchy()) return;
  // One preview per frame, of the cells in view.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t file = static_cast<std::size_t>(firstRow_) * kColumns + i;
    if (file >= files_.size() || previewTried_[file]) continue;
    // Set before decoding, so a file that fails is tried once and not again in each frame.
    // DropPreviews also relies on this flag to know which names to remove.
    previewTried_[file] = true;
    auto image = imaging::DecodeFile(files_[file], {}, kPreviewPixels);
    if (!image) {
      spdlog::info("picture chooser: no preview: {}", image.error());
      return;
    }
    auto jpeg = imaging::EncodeJpeg(imaging::ScaleToFit(image.value(), kPreviewPixels), 80);
    if (!jpeg) return;
    engine().pictures().Put(PreviewName(file), std::move(jpeg).value());
    // Show tests whether the preview exists, so it has to run again now that the picture is in the
    // store.
    Show();
    return;
  }
}

void PictureChooserController::Choose(int cell) {
  const std::size_t file = static_cast<std::size_t>(firstRow_) * kColumns + cell;
  // The sign test is needed besides the range test: at row 1, cell -1 would come out as 4 - 1 = 3,
  // a valid index of a file out of view.
  if (cell < 0 || file >= files_.size()) return;
  // The callback is moved out and the path copied before Close, which empties chosen_. Calling it
  // last lets the callback open the chooser again without Close wiping the new callbacks, and the
  // copied path survives files_ being replaced.
  auto chosen = std::move(chosen_);
  const auto path = files_[file];
  Close();
  if (chosen) chosen(path);
}

void PictureChooserController::Cancel() {
  auto cancelled = std::move(cancelled_);
  Close();
  if (cancelled) cancelled();
}

void PictureChooserController::Close() {
  chosen_ = nullptr;
  cancelled_ = nullptr;
  gameObject().SetActive(false);
  DropPreviews();
}

// Clears the flags after removing the pictures, so a second call, such as OnDestroy after Close,
// finds nothing left to remove.
void PictureChooserController::DropPreviews() {
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (previewTried_.size() > i && previewTried_[i]) engine().pictures().Remove(PreviewName(i));
  previewTried_.assign(files_.size(), false);
}

// The picture store belongs to the engine, not to this controller, so previews would stay in it
// after the window is gone.
void PictureChooserController::OnDestroy() {
  DropPreviews();
}

}  // namespace kestrova
