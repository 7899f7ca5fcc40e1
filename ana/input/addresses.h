/// \file
/// Which recordings are addresses, opened through the network, rather than
/// paths of this machine: the one list of their schemes. bin/xtalk-report and
/// the Python campaign read `address_schemes` from this file, so it stays on
/// one line, a list of quoted names. Nothing here depends on ROOT.
#ifndef XTALK_ADDRESSES_H
#define XTALK_ADDRESSES_H

#include <cstring>
#include <strings.h>

namespace xtalk_core {

constexpr const char *address_schemes[] = {"root", "xroot", "http", "https"};

/// Whether `name` is an address: one of address_schemes (in any case), then "://".
inline bool is_remote_address(const char *name)
{
   if (!name)
      return false;
   for (const char *scheme : address_schemes) {
      const std::size_t n = std::strlen(scheme);
      if (strncasecmp(name, scheme, n) == 0 && std::strncmp(name + n, "://", 3) == 0)
         return true;
   }
   return false;
}

} // namespace xtalk_core

#endif
