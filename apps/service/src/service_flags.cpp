/*
 * Provides the process-wide flags and callback slots as never-deleted singletons, clears the three
 * capability flags together, and routes service events and recheck requests through them.
 */
#include "service_flags.hpp"

namespace brenvia::service {

void ServiceFlags::clear_capabilities() noexcept {
  erp_sync.store(false, std::memory_order_release);
  shipping_print.store(false, std::memory_order_release);
  erp_exchange.store(false, std::memory_order_release);
}

ServiceFlags& service_flags() {
  // Never destroyed: detached workers read the flags while the process exits.
  static ServiceFlags* flags = new ServiceFlags();
  return *flags;
}

ServiceCallbackSlots& service_callback_slots() {
  // Also never deleted, so workers can still copy callbacks out of the slots during exit.
  static ServiceCallbackSlots* slots = new ServiceCallbackSlots();
  return *slots;
}

void record_service_event(std::string_view event, std::string_view detail) {
  // The callback is copied out and run without the slot's lock held; a broken or empty slot
  // silently drops the event.
  if (auto callback = service_callback_slots().event.copy()) (*callback)(event, detail);
}

void request_authorization_recheck() { service_flags().recheck.store(true, std::memory_order_release); }

}  // namespace brenvia::service
