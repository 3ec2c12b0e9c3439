/*
 * A share settles its outcome during the call, from the answer and error set at that moment, so a
 * later SetAnswer changes only the shares made after it. The offer is then recorded and the
 * outcome handed to one timed call, which passes it to the caller's callback when the delay is
 * over. The waiting callbacks are tracked in pending_ and their timers on the engine under this
 * object's own timer name, so cancelling has to clear both.
 */
#include "platform/local/share_sheet_stand_in.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/engine/engine.h"

namespace kestrova::local {

namespace {
// Each stand-in's timed calls carry a name of their own, so that cancelling one never touches
// another's on the same engine.
std::string NextTimerName() {
  static std::atomic<std::uint64_t> count{0};
  return "share-sheet-stand-in-" + std::to_string(++count);
}
}  // namespace

ShareSheetStandIn::ShareSheetStandIn(engine::Engine& engine, double delaySeconds)
    : engine_(engine), timerName_(NextTimerName()), delay_(delaySeconds) {}

ShareSheetStandIn::~ShareSheetStandIn() {
  CancelAll();
}

void ShareSheetStandIn::SetAnswer(Answer answer, std::string error) {
  answer_ = answer;
  error_ = std::move(error);
}

void ShareSheetStandIn::ShareText(const std::string& text, const std::string& chooserTitle,
                                  services::ShareDone done) {
  Offer offer{Offer::Kind::Text, text, chooserTitle, "", ""};
  services::ShareOutcome outcome;
  if (answer_ == Answer::Cancel) outcome.cancelled = true;
  if (answer_ == Answer::Fail) outcome.error = error_;
  Open(std::move(offer), std::move(outcome), std::move(done));
}

void ShareSheetStandIn::ShareImage(const std::string& imagePath, const std::string& text,
                                   const std::string& subject, services::ShareDone done) {
  Offer offer{Offer::Kind::Image, text, subject, imagePath, ""};
  services::ShareOutcome outcome;
  // A real sheet reads the file as it opens: a missing one fails whatever the player would do.
  std::ifstream in(imagePath, std::ios::binary);
  if (!in) {
    // The missing file outranks answer_: with Answer::Cancel set the caller still gets this error,
    // and the offer is recorded with empty imageBytes.
    outcome.error = "no such file: " + imagePath;
  } else {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    offer.imageBytes = bytes.str();
    if (answer_ == Answer::Cancel) outcome.cancelled = true;
    if (answer_ == Answer::Fail) outcome.error = error_;
  }
  Open(std::move(offer), std::move(outcome), std::move(done));
}

void ShareSheetStandIn::Open(Offer offer, services::ShareOutcome outcome,
                             services::ShareDone done) {
  // Recorded before the timer starts, so offers() shows the sheet at once, even if it is cancelled
  // before it answers.
  offers_.push_back(std::move(offer));
  engine_.realtime().Invoke(engine::kEngineOwner, timerName_, delay_,
                            pending_.Keep([done = std::move(done), outcome = std::move(outcome)] {
                              if (done) done(outcome);
                            }));
}

void ShareSheetStandIn::CancelAll() {
  pending_.Clear();
  engine_.realtime().CancelInvoke(engine::kEngineOwner, timerName_);
}

std::size_t ShareSheetStandIn::pendingCount() const {
  return pending_.size();
}

}  // namespace kestrova::local
