// Mail through an SMTP relay with libcurl.
#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "server/mail/mail_sender.h"

namespace kestrova::mail {
namespace {

// Hands one mail to an SMTP relay through a libcurl handle that is made and freed within a single
// Send. The constructor initialises libcurl and settles, from the user name and the URL's host,
// whether encryption is compulsory. Send sets the options, lets ReadBody feed the text out of a
// Reader during the blocking transfer, and sorts the outcome into Sent, Failed or TryAgain.
// CheckSmtpUrl is a separate check that the constructor does not call.
struct Reader {
  std::string_view rest;
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<Reader*>(user);
  // With 5 bytes left and room for 16, this call copies 5 and the next returns 0, which libcurl
  // takes as the end of the mail.
  const std::size_t n = std::min(size * count, reader->rest.size());
  std::memcpy(buffer, reader->rest.data(), n);
  reader->rest.remove_prefix(n);
  return n;
}

// The host part of "scheme://host:port/...", without brackets.
std::string_view HostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // User information goes first, because a ':' inside it would otherwise be taken for the one
  // before the port.
  if (auto at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // "[::1]:25" gives "::1"; a bracket that is never closed gives an empty host, which
    // CheckSmtpUrl refuses.
    return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find_first_of(":/"));
}

bool IsLoopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

void StartCurl() {
  // libcurl's global set-up is shared by the whole process, so several senders must not each run
  // it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

backend::Status CheckSmtpUrl(std::string_view url) {
  using backend::Error;
  using backend::ErrorCode;
  if (!url.starts_with("smtp://") && !url.starts_with("smtps://"))
    return Error{ErrorCode::Misconfigured, "smtp_url must start with smtp:// or smtps://"};
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f)
      return Error{ErrorCode::Misconfigured, "smtp_url holds a blank or control character"};
  // The prefix test above guarantees that "://" is found here.
  if (url.substr(url.find("://") + 3).find('@') != std::string_view::npos)
    return Error{ErrorCode::Misconfigured,
                 "smtp_url must not hold credentials; use smtp_user and smtp_password_file"};
  if (HostOf(url).empty()) return Error{ErrorCode::Misconfigured, "smtp_url names no host"};
  return {};
}

SmtpSender::SmtpSender(SmtpOptions options) : options_(std::move(options)) {
  StartCurl();
  mustEncrypt_ = !options_.user.empty() && !IsLoopback(HostOf(options_.url));
}

SmtpSender::~SmtpSender() = default;

SendOutcome SmtpSender::Send(const PreparedMail& mail) {
  CURL* curl = curl_easy_init();
  if (!curl) return {SendResult::TryAgain, "libcurl cannot start a transfer"};
  char errorText[CURL_ERROR_SIZE] = {};
  Reader reader{mail.text};
  const std::string from = "<" + mail.from + ">";
  curl_slist* recipients = curl_slist_append(nullptr, ("<" + mail.to + ">").c_str());

  curl_easy_setopt(curl, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  const bool required = options_.startTls == StartTls::Required || mustEncrypt_;
  // CURLUSESSL_TRY carries on unencrypted when the relay offers no TLS; CURLUSESSL_ALL ends the
  // transfer with CURLE_USE_SSL_FAILED, which counts as permanent below.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, required ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
  if (!options_.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, options_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, options_.password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  // libcurl does not copy this list, so it is freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);

  const CURLcode code = curl_easy_perform(curl);
  // Stays 0 when no answer came, and has to be read before the handle is cleaned up.
  long reply = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  if (code == CURLE_OK) return {SendResult::Sent, {}};

  std::string error = errorText[0] ? errorText : curl_easy_strerror(code);
  if (reply > 0) error += " (relay answered " + std::to_string(reply) + ")";
  // A 5xx answer, a relay without the required encryption or a refused login will not change
  // by itself; anything else (no connection, 4xx, a time-out) may.
  const bool permanent = reply >= 500 || code == CURLE_USE_SSL_FAILED ||
                         code == CURLE_LOGIN_DENIED || code == CURLE_URL_MALFORMAT ||
                         code == CURLE_UNSUPPORTED_PROTOCOL;
  return {permanent ? SendResult::Failed : SendResult::TryAgain, error};
}

}  // namespace kestrova::mail
