// SPDX-License-Identifier: MIT
// A UART echo for the AT89C2051: every byte that comes in on RXD goes back
// out on TXD, with lower-case letters turned to capitals so that an answer
// can be told from a line looped back by a cable.
//
// 9600 baud 8N1 with an 11.0592 MHz crystal: timer 1 in auto-reload mode
// divides the crystal by 12 * 32 * (256 - TH1).

#include <8051.h>

#define RELOAD_9600 0xFD

void main(void)
{
    SCON = 0x50;  // mode 1: 8-bit UART, receiver on
    TMOD = 0x20;  // timer 1, mode 2: 8-bit auto-reload
    TH1 = RELOAD_9600;
    TR1 = 1;

    for (;;) {
        unsigned char c;
        while (!RI)
            ;
        RI = 0;
        c = SBUF;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        SBUF = c;
        while (!TI)
            ;
        TI = 0;
    }
}
