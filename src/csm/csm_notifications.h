#pragma once

#include <cstdint>

namespace rodirazid {

// What the channel reports to its client, one code per happening, in posting order. The
// values are those the channel has always posted to its owner's mailbox.
enum class CsmNotification : std::uint16_t {
  kOpenChannel = 11034,         // the port was opened and configured
  kNotOpenChannel = 11035,      // a step of opening the port failed
  kCloseChannel = 11036,        // the port was closed
  kNotCloseChannel = 11037,     // closing the port failed
  kBrokenChannel = 11038,       // the session was up and the line stayed quiet; it is dropped
  kNotStartSession = 11039,     // the line stayed quiet and no session was up
  kErrorStaffNumber = 11040,    // a good frame carried another sequence number than expected
  kNotTransmitMessage = 11041,  // an outgoing message was dropped after its retries
  kReceiveMessage = 11042,      // a data frame was accepted and queued
  kRestoreChannel = 11043,      // a restore frame came in: the session is up
  kResumeChannel = 11044,       // the channel thread started (while opening)
  kSilenceCode = 11045,         // a silence frame came in while the session is up
  kSuspendChannel = 11046,      // the channel thread stopped (while closing)
  kTransmitMessage = 11047,     // an outgoing message was acknowledged
  kCriticalError = 11048,       // the channel thread stopped on an unexpected failure
};

}  // namespace rodirazid
