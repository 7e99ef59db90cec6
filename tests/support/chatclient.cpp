/*
 * Builds raw HTTP request text, sends it with tlsRequest and picks the replies apart for tests. A
 * test usually calls loginSession first and passes the identifier it returns to getRequest or
 * formPost, whose text goes to chatRequest. The reply can then be checked with isJsonCode and its
 * body decoded with messagesOf.
 */
#include "support/chatclient.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace tilara::test {

std::string getRequest(const std::string& path, const std::string& session) {
  std::string request = "GET " + path + " HTTP/1.1\r\n";
  if (!session.empty()) request += "Cookie: session=" + session + "\r\n";
  return request + "\r\n";
}

std::string formPost(const std::string& path, const std::string& form, const std::string& session) {
  std::string request = "POST " + path +
                        " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(form.size()) + "\r\n";
  if (!session.empty()) request += "Cookie: session=" + session + "\r\n";
  return request + "\r\n" + form;
}

HttpReply chatRequest(int port, const std::string& raw, int boundMs) {
  TlsClientOptions options;
  options.boundMs = boundMs;
  return parseReply(tlsRequest(port, raw, options).received);
}

std::string loginSession(int port, const std::string& login, const std::string& password,
                         int boundMs) {
  // Both values enter the form unescaped, so a caller must percent-encode characters such as "&",
  // "%" or "+".
  const HttpReply reply =
      chatRequest(port, formPost("/login", "login=" + login + "&password=" + password), boundMs);
  // Exactly 32 lowercase hex digits and then ";" must follow; any other cookie gives empty text.
  static const std::regex cookie("^session=([0-9a-f]{32});");
  std::smatch match;
  const std::string value = headerValue(reply, "Set-Cookie");
  return std::regex_search(value, match, cookie) ? match[1].str() : std::string();
}

bool isJsonCode(const HttpReply& reply, int code) {
  // The comma ends the number, so code 1 does not match a body that begins {"code": 10,.
  return reply.complete && reply.statusLine == "HTTP/1.0 200" &&
         reply.body.rfind("{\"code\": " + std::to_string(code) + ",", 0) == 0;
}

std::vector<ChatMessage> messagesOf(const std::string& body) {
  const auto json = nlohmann::json::parse(body);
  std::vector<ChatMessage> messages;
  for (const auto& element : json.at("data")) {
    messages.push_back({element.at("when").get<long long>(), element.at("text").get<std::string>(),
                        element.at("msgType").get<int>(), element.at("sender").get<std::string>(),
                        element.at("recipient").get<std::string>()});
  }
  return messages;
}

}  // namespace tilara::test
