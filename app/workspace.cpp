/*
 * Backs the App's Workspace interface with a database service and an MCP host built on that
 * service. Calls and export requests go straight to the service. Close stops the host before it
 * closes the service.
 */
#include <memory>

#include "app/app.h"
#include "internal/database/database.h"
#include "internal/database/vault.h"
#include "internal/mcpserver/mcpserver.h"

namespace tessary::app {

namespace {

class ServiceWorkspace final : public Workspace {
 public:
  // service_ is declared before mcp_, so it is already set when the host is built from it.
  explicit ServiceWorkspace(std::unique_ptr<database::Service> service)
      : service_(std::move(service)), mcp_(mcpserver::Host::New(*service_)) {}

  telemetry::Outcome Call(const Context& ctx, std::string_view method,
                          std::string_view payload) override {
    return service_->Call(ctx, method, payload);
  }

  // The host stays owned here; callers get a borrowed pointer.
  mcpserver::Host* Mcp() override { return mcp_.get(); }

  void Close() override {
    // Tool calls still running end before the service they use goes away.
    (void)mcp_->Stop();  // its error changes nothing at shutdown
    service_->Close();
  }
  Result<database::ExportJob> ExportStatus(std::string_view id) override {
    return service_->ExportStatus(id);
  }
  Status WriteExport(std::string_view id, driver::ByteWriter& out) override {
    return service_->WriteExport(id, out);
  }
  void RemoveExport(std::string_view id) override { service_->RemoveExport(id); }

 private:
  std::unique_ptr<database::Service> service_;
  std::unique_ptr<mcpserver::Host> mcp_;  // destroyed first: it uses service_
};

}  // namespace

// If the service cannot be created, its error is returned unchanged; the vault is handed on to the
// service.
Result<std::unique_ptr<Workspace>> OpenWorkspaceWith(const std::string& dir,
                                                     std::shared_ptr<database::Vault> vault) {
  auto service = database::Service::New(dir, std::move(vault));
  if (!service) return std::unexpected(service.error());
  return std::unique_ptr<Workspace>(new ServiceWorkspace(std::move(*service)));
}

// The desktop workspace uses a Keychain as its vault.
Result<std::unique_ptr<Workspace>> OpenDesktopWorkspace(const std::string& dir) {
  return OpenWorkspaceWith(dir, std::make_shared<database::Keychain>());
}

}  // namespace tessary::app
