/*
 * Looks headers up by name and builds the ready-made replies that routes send. Request and
 * Response share one lookup, whose comparison folds ASCII letters only, so the locale has no say
 * in which header matches. The views handed out point into the stored strings and must not outlive
 * them or a change to the header list.
 */
#include "remote/http/message.h"

namespace vorn::remote::http {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first match wins. A header that is present with an empty value gives an empty view, not
// none.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

// An absent header gives an empty list, so a loop over the values runs zero times.
std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers)
    if (iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

Response Response::empty(unsigned status) { return Response{status, {}, {}}; }

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", std::string(kTextPlain)}}, std::move(body)};
}

Response Response::json(std::string body) {
  return Response{200, {{"Content-Type", std::string(kApplicationJson)}}, std::move(body)};
}

}  // namespace vorn::remote::http
