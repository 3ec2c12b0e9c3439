// The platform's share sheet played in this process, for tests and tools: each share opens a
// "sheet" that answers after a delay on the device's own clock (a held game does not hold it),
// with the answer the test chose: handed on, closed by the player, or failed. What was offered
// is kept, image bytes included, so a test can read what the player would have shared.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/local/later_answers.h"
#include "platform/services/share_sheet.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::local {

class ShareSheetStandIn final : public services::ShareSheet {
 public:
  enum class Answer { Share, Cancel, Fail };
  struct Offer {
    enum class Kind { Text, Image };
    Kind kind = Kind::Text;
    std::string text;
    std::string title;  // the chooser's title (text) or the subject (image)
    std::string imagePath;
    std::string imageBytes;  // the file as it was when the sheet opened
  };

  explicit ShareSheetStandIn(engine::Engine& engine, double delaySeconds = 0.5);
  ~ShareSheetStandIn() override;
  ShareSheetStandIn(const ShareSheetStandIn&) = delete;
  ShareSheetStandIn& operator=(const ShareSheetStandIn&) = delete;

  // How the next sheets answer, and when.
  void SetAnswer(Answer answer, std::string error = "the share failed");
  void SetDelay(double seconds) { delay_ = seconds; }

  void ShareText(const std::string& text, const std::string& chooserTitle,
                 services::ShareDone done) override;
  void ShareImage(const std::string& imagePath, const std::string& text, const std::string& subject,
                  services::ShareDone done) override;
  void CancelAll() override;

  // Every sheet opened, in order, whatever its answer.
  const std::vector<Offer>& offers() const { return offers_; }
  // Sheets opened and not yet answered.
  std::size_t pendingCount() const;

 private:
  void Open(Offer offer, services::ShareOutcome outcome, services::ShareDone done);

  engine::Engine& engine_;
  LaterAnswers pending_;
  std::string timerName_;
  double delay_;
  Answer answer_ = Answer::Share;
  std::string error_;
  std::vector<Offer> offers_;
};

}  // namespace kestrova::local
