// Register map of the adapter chip and byte offsets of the layouts the chip reads.
#pragma once

#include <cstdint>

// Registers (offsets in the 256-byte window).
constexpr std::uint8_t SCSISEQ = 0x00;
constexpr std::uint8_t SXFRCTL0 = 0x01;
constexpr std::uint8_t SXFRCTL1 = 0x02;
// Reads show the current phase in the top three bits with ATN and ACK below; the message code
// writes a phase value here, with 0x10 added when it wants ATN raised.
constexpr std::uint8_t SCSISIG = 0x03;
constexpr std::uint8_t TRATEIDX = 0x04;
constexpr std::uint8_t TRATEDAT = 0x05;
// Access has side effects: the message code reads it to take and acknowledge the byte on the bus,
// and writes it to send one. To look at a byte without taking it, read BUSLINES.
constexpr std::uint8_t BUSDATA = 0x06;
// SCSIhSendMessage saves the three count bytes before its first write to BUSDATA and puts them
// back once ACK has dropped, so a message leaves the transfer count as it was.
constexpr std::uint8_t XFERCNT0 = 0x08;
constexpr std::uint8_t XFERCNT1 = 0x09;
constexpr std::uint8_t XFERCNT2 = 0x0a;
constexpr std::uint8_t OPTIONMODE = 0x08; // alternate register mode (SFUNCT 0x80)
constexpr std::uint8_t SSTAT0 = 0x0b;
// Written as well as read: the message code writes 0x40 here to drop ATN, which has to happen
// before the last message byte goes out.
constexpr std::uint8_t SSTAT1 = 0x0c;
constexpr std::uint8_t SSTAT2 = 0x0d;
constexpr std::uint8_t OWNID = 0x0f;
constexpr std::uint8_t SIMODE0 = 0x10;
constexpr std::uint8_t SIMODE1 = 0x11;
constexpr std::uint8_t BUSLINES = 0x12;
constexpr std::uint8_t HOSTADDR0 = 0x14;
constexpr std::uint8_t HOSTADDR1 = 0x15;
constexpr std::uint8_t HOSTADDR2 = 0x16;
constexpr std::uint8_t HOSTADDR3 = 0x17;
constexpr std::uint8_t CLKSTAT = 0x18;
constexpr std::uint8_t CABLECTL = 0x1b;
constexpr std::uint8_t BRDDAT = 0x1d;
constexpr std::uint8_t SEECTL = 0x1e;
constexpr std::uint8_t SBLKCTL = 0x1f;
constexpr std::uint8_t SCRATCH_BANK0 = 0x20; // 0x20-0x5f
constexpr std::uint8_t SEQCTL = 0x60;
constexpr std::uint8_t SEQPORT = 0x61;
// After rejecting a MODIFY DATA POINTER message the host writes 2 here and 0 to SEQPC1, so the
// sequencer continues at that instruction.
constexpr std::uint8_t SEQPC0 = 0x62;
constexpr std::uint8_t SEQPC1 = 0x63;
constexpr std::uint8_t BRKCTL = 0x68;
constexpr std::uint8_t SCRATCH_BANK1 = 0x70; // 0x70-0x7f
constexpr std::uint8_t CHIPID0 = 0x82;
constexpr std::uint8_t CHIPID1 = 0x83;
constexpr std::uint8_t SCBRAMCTL = 0x84;
constexpr std::uint8_t BUSRELEASE = 0x85;
constexpr std::uint8_t HCNTRL = 0x87;
constexpr std::uint8_t SCBPTR = 0x90;
constexpr std::uint8_t INTSTAT = 0x91;
constexpr std::uint8_t CLRINTSTAT = 0x92;
constexpr std::uint8_t DMACTL = 0x93;
constexpr std::uint8_t FIFOSTAT = 0x94;
constexpr std::uint8_t SCSIDATL_IMAGE = 0x9c;
constexpr std::uint8_t SFUNCT = 0x9f;
constexpr std::uint8_t SCBDATA = 0xa0;     // 0xa0-0xdf: window on the selected on-chip SCB
constexpr std::uint8_t DMAHOSTADDR = 0xe0; // 0xe0-0xe7
constexpr std::uint8_t SGDMACTL = 0xeb;
constexpr std::uint8_t SCBDMACTL = 0xee;
constexpr std::uint8_t SCBBANK = 0xf0;
constexpr std::uint8_t SCBDMAPTR = 0xf1;
constexpr std::uint8_t EEDATA0 = 0xf2;
constexpr std::uint8_t EEDATA1 = 0xf3;
constexpr std::uint8_t HNEWQOFF = 0xf4;
constexpr std::uint8_t SNEWQOFF = 0xf6;
constexpr std::uint8_t SDONEQOFF = 0xf8;
constexpr std::uint8_t EEADDR = 0xf9;
constexpr std::uint8_t QOFFCTL = 0xfa;
constexpr std::uint8_t FIFOTHRESH = 0xfb;
constexpr std::uint8_t EECMD = 0xfd;

// HCNTRL bits.
constexpr std::uint8_t CHIPRST = 0x01;
constexpr std::uint8_t INTEN = 0x02;
constexpr std::uint8_t PAUSE = 0x04;
constexpr std::uint8_t POWRDN = 0x40;

// INTSTAT bits.
constexpr std::uint8_t SEQINT = 0x01;
constexpr std::uint8_t CMDCMPLT = 0x02;
constexpr std::uint8_t SCSIINT = 0x04;
constexpr std::uint8_t BRKADRINT = 0x08;
// Covers the upper four bits, clear of the four interrupt flags above: 0x71 splits into code 0x70
// and SEQINT.
constexpr std::uint8_t INTCODE_MASK = 0xf0;
// Has every bit set, so each flag test above would also succeed on it; compare the whole byte
// before testing single bits.
constexpr std::uint8_t ADAPTER_GONE = 0xff;

// SEQCTL values.
constexpr std::uint8_t SEQCTL_LOAD = 0xb1;
constexpr std::uint8_t SEQCTL_STOP = 0xb0;
constexpr std::uint8_t SEQCTL_RUN = 0x30;

// SCSISEQ bits.
constexpr std::uint8_t SCSIRSTO = 0x01;
constexpr std::uint8_t ENSELO = 0x40;

// SXFRCTL1 bits.
constexpr std::uint8_t BITBUCKET = 0x80;
constexpr std::uint8_t ENSPCHK = 0x20;
constexpr std::uint8_t ENSTIMER = 0x04;
constexpr std::uint8_t ACTNEGEN = 0x02;
constexpr std::uint8_t STPWEN = 0x01;

// SSTAT1 bits.
constexpr std::uint8_t SELTO = 0x80;
constexpr std::uint8_t SCSIRSTI = 0x20;
constexpr std::uint8_t PHASEMIS = 0x10;
constexpr std::uint8_t BUSFREE = 0x08;
// SCSIhHandleMsgOut writes this bit together with the ATN clear, 0x44 in all, before it sends the
// stored error message.
constexpr std::uint8_t SCSIPERR = 0x04;
constexpr std::uint8_t REQINIT = 0x01;

// SCSISIG phases and lines.
constexpr std::uint8_t PHASE_MASK = 0xe0;
constexpr std::uint8_t PHASE_DATA_OUT = 0x00;
constexpr std::uint8_t PHASE_DATA_IN = 0x40;
constexpr std::uint8_t PHASE_COMMAND = 0x80;
constexpr std::uint8_t PHASE_MSG_OUT = 0xa0;
constexpr std::uint8_t PHASE_STATUS = 0xc0;
constexpr std::uint8_t PHASE_MSG_IN = 0xe0;
// Lies just below PHASE_MASK, so masking removes it: MESSAGE IN with ATN reads 0xf0, and 0xf0 &
// 0xe0 gives 0xe0, plain PHASE_MSG_IN.
constexpr std::uint8_t ATNI = 0x10;
// Polled after the last message byte; the transfer count is restored only when this clears or the
// poll limit runs out.
constexpr std::uint8_t ACKI = 0x01;

// SBLKCTL bits.
constexpr std::uint8_t SELWIDE = 0x02;
constexpr std::uint8_t XCVR_MASK = 0x0c;
constexpr std::uint8_t AUTOFLUSHDIS = 0x20;

// SCBRAMCTL bits.
constexpr std::uint8_t EXTSCBPRESENT = 0x04;
constexpr std::uint8_t INTSCBSELECT = 0x08; // set: internal SCB RAM in use
constexpr std::uint8_t CACHETHEN = 0x80;

// SEECTL bits and board requests.
constexpr std::uint8_t SEEMS = 0x20;
constexpr std::uint8_t SEERDY = 0x10;
constexpr std::uint8_t SEECS = 0x08;
constexpr std::uint8_t SEECK = 0x04;
constexpr std::uint8_t SEEDO = 0x02;
constexpr std::uint8_t SEEDI = 0x01;
// Equals SEEMS | SEECS, while the request for the other chips is SEEMS alone.
constexpr std::uint8_t BRDREQ_LANTERN = 0x28;
constexpr std::uint8_t BRDREQ_OTHER = 0x20;

// BRDDAT bits.
constexpr std::uint8_t BRDSTB = 0x01;
constexpr std::uint8_t BRDTERM_HIGH = 0x10;
constexpr std::uint8_t BRDTERM_SEC_LOW = 0x20;
constexpr std::uint8_t BRDTERM_SEC_HIGH = 0x40;

// Lantern serial EEPROM commands.
constexpr std::uint8_t EECMD_READ = 0x65;
constexpr std::uint8_t EECMD_WRITE = 0x55;
constexpr std::uint8_t EECMD_WEN_WDS = 0x45;
constexpr std::uint8_t EECMD_BUSY = 0x02;

// Scratch offsets map to registers 0x20-0x5f (0-63) and 0x70-0x7f (64-79).
constexpr std::uint8_t scratch_register(std::uint8_t offset)
{
    // The two banks are not adjacent, hence two bases: offset 63 gives 0x5f, 64 gives 0x70 and 79
    // gives 0x7f. Offsets must stay below 80, as nothing here checks the range.
    return offset <= 63 ? static_cast<std::uint8_t>(offset + 0x20)
                        : static_cast<std::uint8_t>(offset + 0x30);
}

// Standard 160m SCB (64 bytes).
namespace scb_std
{
// Several names share an offset because the bytes are reused: 16 is the inline CDB, the CDB
// pointer or the data residue. A 12-byte inline CDB fills 16-27, covering both S/G work fields and
// ending right before chain_control.
constexpr int scontrol = 0, starget = 1, slun = 2, atn_length = 3, reserved0 = 4, q_next = 5,
              array_site_next = 5, scdb_length = 6, sg_cache_SCB = 7, sg_pointer_SCB0 = 8,
              special_opcode = 8, special_info = 9, scdb0 = 16, scdb_pointer = 16,
              sdata_residue0 = 16, sg_cache_work = 21, sg_pointer_work0 = 22, chain_control = 28,
              next_SCB = 29, offshoot = 30, reserved1 = 31, next_SCB_addr0 = 32, saddress0 = 40,
              slength0 = 48, reserved = 51, busy_target = 63;
}

// Swapping 160m SCB (64 bytes).
namespace scb_swp
{
// Same size as the standard layout but a different order, so offsets must never be mixed between
// the two. The inline CDB fills 24-35 here and ends right before atn_length.
constexpr int saddress0 = 0, slength0 = 8, next_SCB = 11, starget = 12, slun = 13, scdb_length = 14,
              sg_cache_SCB = 15, sg_pointer_SCB0 = 16, special_opcode = 16, special_info = 17,
              scdb0 = 24, scdb_pointer = 24, sdata_residue0 = 24, sg_cache_work = 28,
              sg_pointer_work0 = 29, atn_length = 36, dv_control = 37, scontrol = 38, reserved = 39;
}

// Matches the 64-register window at SCBDATA, 0xa0-0xdf.
constexpr int SCB_SIZE = 64;
constexpr int SCB_MAX_INLINE_CDB = 12;

// Done-queue entry (8 bytes).
namespace qout
{
// The padding runs from byte 1 to 6, which leaves quePassCnt as the last byte of the entry.
constexpr int scbNumber = 0, padding = 1, quePassCnt = 7;
}
