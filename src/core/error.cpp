#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace velmo {

std::string AppError::display() const {
  switch (m_kind) {
    case Kind::SessionExpired:
      return "Velmo 登录已过期，请重新登录。";
    case Kind::StateUnavailable:
      return "应用状态暂时不可用。";
    case Kind::Io:
      return "文件操作失败：" + m_detail;
    case Kind::Http:
      return "网络请求失败：" + m_detail;
    case Kind::Json:
      return "数据格式无效：" + m_detail;
    case Kind::Invalid:
    case Kind::Auth:
    case Kind::Keychain:
    case Kind::Hub:
    case Kind::Component:
    case Kind::Service:
    case Kind::DesktopApp:
      return m_detail;
  }
  std::unreachable();
}

std::string AppError::to_json() const {
  // Display texts may carry bytes from outside (a file name, a server's reason); replace
  // invalid UTF-8 rather than fail, since this is the last step of reporting a failure.
  return nlohmann::json(display()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int report_failure(std::string_view prefix, const AppError& error) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(),
               error.display().c_str());
  return 1;
}

namespace detail {
void must_failed(const AppError& error, const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: VELMO_MUST(%s) failed: %s\n", file, line, expr,
               error.display().c_str());
  std::abort();
}
}  // namespace detail

}  // namespace velmo
