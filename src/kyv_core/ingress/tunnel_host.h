// The tunnel pass's neighbours as the daemon has them: the org secret store
// and the stack controller, whose event log also gets every line.
#pragma once

#include <memory>

#include "kyv_core/ingress/tunnels.h"
#include "kyv_core/stack/controller/controller.h"

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::ingress::tunnels {

class ControllerHost final : public Host {
 public:
  ControllerHost(stack::controller::Controller controller, std::shared_ptr<secrets::Secrets> secrets,
                 clock::Clock& clk = clock::system());

  bool has_secret(const std::string& org, std::string_view name) override;
  std::optional<std::string> secret(const std::string& org, std::string_view name) override;
  std::shared_ptr<const stack::StackDef> definition(const std::string& qualified) override;
  void deploy(stack::StackDef def) override;
  void remove(const std::string& qualified) override;
  void log(const std::string& stack, std::string_view level, const std::string& message) override;
  std::uint64_t now() override;

 private:
  stack::controller::Controller controller_;
  std::shared_ptr<secrets::Secrets> secrets_;
  clock::Clock& clock_;
};

}  // namespace kyv_core::ingress::tunnels
