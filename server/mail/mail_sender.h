// Where the server's mail goes: a MailSender delivers one finished mail, synchronously, and says
// whether trying again later may help. Two of them: a folder of message files (the default, for
// a machine without a mail relay: another program or a person picks the files up) and an SMTP
// relay (libcurl). MailQueue (mail_queue.h) runs a sender on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/mail/mail_message.h"

namespace kestrova::mail {

enum class SendResult {
  Sent,
  TryAgain,  // the relay or the disk may take it later
  Failed     // it will not (a permanent refusal); no retry
};

struct SendOutcome {
  SendResult result = SendResult::Sent;
  std::string error;  // why not, for the log: never the message's text
};

class MailSender {
 public:
  virtual ~MailSender() = default;
  virtual SendOutcome Send(const PreparedMail& mail) = 0;
  // For logs and metrics: "outbox" or "smtp".
  virtual std::string_view kind() const = 0;
};

// One file per mail in `folder`, named so that names sort by time of writing
// ("<milliseconds since 1970, 13 digits>-<sequence>-<random>.eml"). Each file is written whole
// under a temporary name starting with '.', flushed to disk, given mode 0600 and renamed into
// place, so a reader never sees part of a mail. The folder is made (mode 0700) when missing.
class OutboxSender final : public MailSender {
 public:
  explicit OutboxSender(std::filesystem::path folder);
  // Makes the folder and checks that a file can be written there.
  backend::Status Check();
  SendOutcome Send(const PreparedMail& mail) override;
  std::string_view kind() const override { return "outbox"; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::uint64_t sequence_ = 0;  // only the queue's one thread sends
};

enum class StartTls {
  Auto,     // when the relay offers it
  Required  // refuse to send without it
};

struct SmtpOptions {
  std::string url;  // smtp://host:port or smtps://host:port
  StartTls startTls = StartTls::Auto;
  std::string user;      // empty: no AUTH
  std::string password;  // never logged
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{30000};  // the whole exchange of one mail
  // A CA bundle to trust instead of the system's (tests, private relays).
  std::string caFile;
};

// "smtp://host[:port]" or "smtps://host[:port]"; the error says what is wrong.
backend::Status CheckSmtpUrl(std::string_view url);

// Sends over SMTP with libcurl. With credentials and a relay that is not on this machine the
// connection must be encrypted (smtps, or STARTTLS even when smtp_starttls is auto), so the
// password never crosses a network in the clear.
class SmtpSender final : public MailSender {
 public:
  explicit SmtpSender(SmtpOptions options);
  ~SmtpSender() override;
  SendOutcome Send(const PreparedMail& mail) override;
  std::string_view kind() const override { return "smtp"; }

 private:
  SmtpOptions options_;
  bool mustEncrypt_ = false;
};

}  // namespace kestrova::mail
