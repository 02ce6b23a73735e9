// RENDER_LABEL_PDF_PREVIEW: the label's source PDF fetched under the command's cloud lease, rendered by the local
// renderer, optionally laid out as a given profile would print it on a local queue, uploaded as the preview PDF
// and the cloud's receipt checked. The returned error's message names the failed stage, which the command's
// acknowledgement turns into its code.
#pragma once

#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_agent_state.hpp"

#include "agent-render/label_renderer.hpp"
#include "agent-windows/printer_backend.hpp"

#include <string_view>

namespace brenvia::service {

// Renews the command's preview lease; an answer for another command or with a blank expiry is
// INVALID_SERVER_RESPONSE (code only).
Result<void, AgentError> renew_and_check_preview_lease(const MachineAgentOps& ops, std::string_view bridge_session_id,
                                                       std::string_view command_id);

// Replaces the message with the stage's text, keeping a renderer's code ("preview-render:" prefix) for the render
// stage and a code text (0-9, A-Z, '_') for the profile stage after a colon.
AgentError attach_preview_stage(AgentError error, std::string_view stage);

class LabelPreviewCommand final : public LabelPreviewHandler {
 public:
  // `renderer` must be ready and outlive the handler; it serves only the thread that opened it.
  LabelPreviewCommand(const render::LabelRenderer& renderer, const MachineControlHost& host,
                      const windows::PrinterBackend& printer)
      : renderer_(renderer), host_(host), printer_(printer) {}

  Result<LabelPdfPreviewArtifactV1, AgentError> run_label_preview_command(
      const MachineAgentOps& ops, std::string_view bridge_session_id, std::string_view command_id,
      const LabelPdfPreviewCommandV2& command) const override;

 private:
  Result<std::string, AgentError> simulate_profile(const LabelPdfPreviewProfileSnapshotV2& profile,
                                                   std::string_view rendered_pdf) const;

  const render::LabelRenderer& renderer_;
  const MachineControlHost& host_;
  const windows::PrinterBackend& printer_;
};

}  // namespace brenvia::service
