// A small SMTP relay of the tests' own on 127.0.0.1 (Boost.Asio, one session at a time): EHLO,
// AUTH PLAIN, STARTTLS offered but never spoken, MAIL, RCPT, DATA, QUIT. It can refuse MAIL for
// the first sessions, temporarily or for good, and records what each session carried.
#pragma once

#include <atomic>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/mail/mail_text.h"

namespace kestrova::mail::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline std::string DecodeBase64(const std::string& in) {
  return DecodeWords("=?UTF-8?B?" + in + "?=");
}

class FakeRelay {
 public:
  struct Behaviour {
    bool offerAuth = false;
    bool offerStartTls = false;  // offered, but this relay cannot actually speak TLS
    int refuseSessions = 0;      // the first sessions answer MAIL FROM with `refusal`
    std::string refusal = "451 4.3.0 try again later";
  };
  struct Session {
    std::string ehlo, authUser, authPassword, mailFrom, rcptTo, data;
    bool tlsAsked = false;
  };

  explicit FakeRelay(Behaviour b)
      : behaviour_(std::move(b)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRelay() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the blocked accept
    thread_.join();
  }
  std::string Url() const {
    return "smtp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // The sessions that have ended, once there are `atLeast` of them (the client may finish before
  // the relay has seen its QUIT), within a bounded wait.
  std::vector<Session> sessions(std::size_t atLeast = 0) const {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, 10s, [&] { return sessions_.size() >= atLeast; });
    return sessions_;
  }

 private:
  void Serve() {
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      Talk(socket);
    }
  }

  void Talk(tcp::socket& socket) {
    Session s;
    const bool refuse = count_++ < behaviour_.refuseSessions;
    asio::streambuf in;
    boost::system::error_code ec;
    auto say = [&](const std::string& line) {
      asio::write(socket, asio::buffer(line + "\r\n"), ec);
    };
    auto line = [&]() -> std::optional<std::string> {
      asio::read_until(socket, in, "\r\n", ec);
      if (ec) return std::nullopt;
      std::istream stream(&in);
      std::string text;
      std::getline(stream, text);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      return text;
    };
    say("220 fake.relay ESMTP");
    while (auto command = line()) {
      const std::string verb = command->substr(0, command->find(' '));
      if (verb == "EHLO") {
        s.ehlo = command->substr(5);
        if (behaviour_.offerAuth) say("250-AUTH PLAIN");
        if (behaviour_.offerStartTls) say("250-STARTTLS");
        say("250 SIZE 1000000");
      } else if (verb == "STARTTLS") {
        s.tlsAsked = true;
        say("454 4.7.0 TLS not available");
      } else if (verb == "AUTH") {
        std::string payload = command->size() > 11 ? command->substr(11) : "";
        if (payload.empty()) {
          say("334 ");
          payload = line().value_or("");
        }
        const std::string plain = DecodeBase64(payload);  // \0user\0password
        const auto second = plain.find('\0', 1);
        s.authUser = plain.substr(1, second - 1);
        s.authPassword = second == std::string::npos ? "" : plain.substr(second + 1);
        say("235 2.7.0 accepted");
      } else if (verb == "MAIL") {
        s.mailFrom = command->substr(10);
        say(refuse ? behaviour_.refusal : "250 2.1.0 ok");
      } else if (verb == "RCPT") {
        s.rcptTo = command->substr(8);
        say("250 2.1.5 ok");
      } else if (verb == "DATA") {
        say("354 go on");
        asio::read_until(socket, in, "\r\n.\r\n", ec);
        if (ec) break;
        std::string all(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        const auto end = all.find("\r\n.\r\n");
        in.consume(end + 5);
        std::string data = all.substr(0, end + 2);
        // Undo the dot-stuffing of lines that start with a dot.
        std::string plain;
        std::size_t start = 0;
        while (start < data.size()) {
          const auto eol = data.find("\r\n", start);
          std::string l = data.substr(start, eol + 2 - start);
          if (l.starts_with("..")) l.erase(0, 1);
          plain += l;
          start = eol + 2;
        }
        s.data = plain;
        say("250 2.0.0 queued");
      } else if (verb == "QUIT") {
        say("221 bye");
        break;
      } else if (verb == "RSET" || verb == "NOOP") {
        say("250 ok");
      } else {
        say("502 5.5.2 unknown");
      }
    }
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(s));
    ended_.notify_all();
  }

  Behaviour behaviour_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int count_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::vector<Session> sessions_;
};

}  // namespace kestrova::mail::testing
