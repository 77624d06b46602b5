// Error numbers of diskgrant's replies that Linux does not have: the
// client's protocol numbers them as the tool's first platform did.
#pragma once

inline constexpr int DG_EAUTH = 80;      // authentication failed, or the tool cannot gain root
inline constexpr int DG_ENEEDAUTH = 81;  // the user cancelled the authentication
