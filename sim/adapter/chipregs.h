// The chip model's own register map and bit names, kept apart from the
// module's header on purpose: a wrong offset or bit on either side then
// shows up as a disagreement instead of being shared silently.
#pragma once

#include <cstdint>

namespace adsim::cr
{

// Registers (offsets in the 256-byte window).
inline constexpr std::uint8_t SCSISEQ = 0x00, SXFRCTL0 = 0x01, SXFRCTL1 = 0x02, SCSISIG = 0x03,
                              TRATEIDX = 0x04, TRATEDAT = 0x05, BUSDATA = 0x06, XFERCNT0 = 0x08,
                              OPTIONMODE = 0x08, SSTAT0 = 0x0b, SSTAT1 = 0x0c, SSTAT2 = 0x0d,
                              OWNID = 0x0f, SIMODE0 = 0x10, SIMODE1 = 0x11, BUSLINES = 0x12,
                              HOSTADDR0 = 0x14, CLKSTAT = 0x18, CABLECTL = 0x1b, BRDDAT = 0x1d,
                              SEECTL = 0x1e, SBLKCTL = 0x1f, SCRATCH0 = 0x20, SCRATCH0_END = 0x5f,
                              SEQCTL = 0x60, SEQPORT = 0x61, SEQPC0 = 0x62, SEQPC1 = 0x63,
                              BRKCTL = 0x68, SCRATCH1 = 0x70, SCRATCH1_END = 0x7f, SCBRAMCTL = 0x84,
                              BUSRELEASE = 0x85, HCNTRL = 0x87, SCBPTR = 0x90, INTSTAT = 0x91,
                              CLRINTSTAT = 0x92, DMACTL = 0x93, FIFOSTAT = 0x94, SFUNCT = 0x9f,
                              SCBDATA = 0xa0, SCBDATA_END = 0xdf, DMAHOSTADDR = 0xe0,
                              SGDMACTL = 0xeb, SCBDMACTL = 0xee, SCBBANK = 0xf0, SCBDMAPTR = 0xf1,
                              EEDATA0 = 0xf2, EEDATA1 = 0xf3, HNEWQOFF = 0xf4, SNEWQOFF = 0xf6,
                              SDONEQOFF = 0xf8, EEADDR = 0xf9, QOFFCTL = 0xfa, FIFOTHRESH = 0xfb,
                              EECMD = 0xfd;

// HCNTRL.
inline constexpr std::uint8_t CHIPRST = 0x01, INTEN = 0x02, PAUSE = 0x04, POWRDN = 0x40;
// INTSTAT / CLRINTSTAT.
inline constexpr std::uint8_t SEQINT = 0x01, CMDCMPLT = 0x02, SCSIINT = 0x04, BRKADRINT = 0x08,
                              INTCODE = 0xf0;
// SEQCTL.
inline constexpr std::uint8_t SEQCTL_LOAD = 0xb1, SEQCTL_STOP = 0xb0, SEQCTL_RUN = 0x30;
// SCSISEQ.
inline constexpr std::uint8_t RSTO = 0x01, SELINPROG = 0x40;
// SCSISIG.
inline constexpr std::uint8_t PHASE = 0xe0, ATN = 0x10, ACK = 0x01;
inline constexpr std::uint8_t P_DATAOUT = 0x00, P_DATAIN = 0x40, P_COMMAND = 0x80, P_MSGOUT = 0xa0,
                              P_STATUS = 0xc0, P_MSGIN = 0xe0;
// SSTAT0.
inline constexpr std::uint8_t IOERR = 0x08, CONNECTED = 0x40;
// SSTAT1.
inline constexpr std::uint8_t SELTO = 0x80, ATNREL = 0x40, RSTI = 0x20, PHASEMIS = 0x10,
                              BUSFREE = 0x08, PARERR = 0x04, REQ = 0x01;
// SXFRCTL1.
inline constexpr std::uint8_t BITBUCKET = 0x80, PARITYCHK = 0x20;
// SCBRAMCTL.
inline constexpr std::uint8_t EXTPRESENT = 0x04, INTSELECT = 0x08;
// SEECTL and BRDDAT.
inline constexpr std::uint8_t SEE_REQUEST = 0x20, SEE_GRANT = 0x10, BRD_STROBE = 0x01;
// EECMD.
inline constexpr std::uint8_t EE_READ = 0x65, EE_WRITE = 0x55, EE_ENABLE = 0x45, EE_BUSY = 0x02;
// SCBDMACTL.
inline constexpr std::uint8_t CC_ENABLED = 0x10, CC_DONE = 0x40, CC_TO_CHIP = 0x1c;

} // namespace adsim::cr
