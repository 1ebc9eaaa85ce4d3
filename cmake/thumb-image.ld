/* The layout of an image with its own code, as the image tool turns it into
   a PE32 file: the headers' page, then .text, .rdata and .data each from a
   4 KiB page of its own (the pages the loader protects one by one), with
   .bss after .data in memory only. The image descriptor comes first in
   .text and the entry point right after it, where the image binding looks
   for the descriptor. Anything else the compiler makes for unwinding is not
   carried: images are built without exceptions. The global offset table of
   the position-independent objects an image links (Ostrel's libcrypto)
   follows .rdata on its pages: the loader relocates it before it protects
   them. libcrypto's one constructor, its CPU feature setup, is not carried:
   an image runs no constructors, and OpenSSL's initialisation runs the same
   setup. */
ENTRY(ImageEntryPoint)
__ImageBase = 0x40000000;

SECTIONS
{
  . = __ImageBase + 0x1000;
  .text : {
    KEEP(*(.text.image_descriptor))
    *(.text.image_entry)
    *(.text .text.*)
  }
  . = ALIGN(0x1000);
  .rdata : { *(.rodata .rodata.*) }
  .got : { *(.got .got.plt) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*)
    *libcrypto.a:libcrypto-lib-armcap.o(.init_array)
  }
}
