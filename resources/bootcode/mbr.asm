; Quorvane master boot record loader (the 440-byte code area in front of the
; disk signature and partition table).
;
; The BIOS loads this sector to 0:7C00 with DL = boot drive. The loader moves
; itself to 0:0600, picks the one active entry of the partition table, reads
; that partition's first sector to 0:7C00 (extended INT 13h reads when the
; BIOS has them, CHS otherwise), checks its 55AA signature and jumps to it
; with DL = drive and DS:SI = the entry. With MEASURE defined it first hands
; the loaded sector to a trusted-platform BIOS (INT 1Ah AH=BBh) to measure.
; Bad table, failed read or no active entry: a message, then a halt.

        cpu 386
        bits 16
        org 0x0600

%define LOAD    0x7C00
%define TABLE   (0x0600 + 446)

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, LOAD
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, LOAD
        mov di, 0x0600
        mov cx, 256
        rep movsw
        jmp 0:moved

moved:
        mov [drive], dl
        ; One active entry; every status byte 00 or 80.
        mov si, TABLE
        xor bp, bp                      ; the active entry
        mov cx, 4
.scan:
        mov al, [si]
        test al, al
        jz .next
        cmp al, 0x80
        jne bad_table
        test bp, bp
        jnz bad_table
        mov bp, si
.next:
        add si, 16
        loop .scan
        test bp, bp
        jnz load
        mov si, msg_none
        jmp fail

bad_table:
        mov si, msg_table
        jmp fail

load:
        mov di, 5                       ; tries
.try:
        mov ah, 0x41                    ; extensions present?
        mov bx, 0x55AA
        mov dl, [drive]
        int 0x13
        jc .chs
        cmp bx, 0xAA55
        jne .chs
        test cl, 1
        jz .chs
        mov eax, [bp + 8]               ; the entry's first LBA
        mov [dap_lba], eax
        mov si, dap
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        jnc loaded
        jmp .retry
.chs:
        mov ax, 0x0201
        mov bx, LOAD
        mov dh, [bp + 1]
        mov cx, [bp + 2]
        mov dl, [drive]
        int 0x13
        jnc loaded
.retry:
        xor ah, ah                      ; reset and try again
        mov dl, [drive]
        int 0x13
        dec di
        jnz .try
        mov si, msg_load
        jmp fail

loaded:
        cmp word [LOAD + 510], 0xAA55
        je .ok
        mov si, msg_missing
        jmp fail
.ok:
%ifdef MEASURE
        mov ax, 0xBB00                  ; TCG_StatusCheck
        int 0x1A
        jc .go
        test eax, eax                   ; status 0: a TCG BIOS answered
        jnz .go
        cmp ebx, 0x41504354             ; 'TCPA'
        jne .go
        cmp cx, 0x0102                  ; version in CH.CL: 1.2 or later
        jb .go
        push es
        mov ax, 0xBB07                  ; TCG_CompactHashLogExtendEvent
        xor di, di
        mov es, di
        mov di, LOAD
        mov ecx, 512
        mov ebx, 0x41504354
        xor edx, edx
        mov dl, 8                       ; PCR 8
        mov esi, 0x00000002
        int 0x1A
        pop es
.go:
%endif
        mov si, bp
        mov dl, [drive]
        jmp 0:LOAD

; Prints the zero-ended text at SI and halts.
fail:
        lodsb
        test al, al
        jz .halt
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp fail
.halt:
        cli
        hlt
        jmp .halt

dap:    db 16, 0
        dw 1                            ; one sector
        dw LOAD, 0                      ; to 0:7C00
dap_lba: dd 0, 0
drive:  db 0

msg_table:   db "Bad partition table", 0
msg_load:    db "Cannot read the system", 0
msg_missing: db "No system on the active partition", 0
msg_none:    db "No active partition", 0

        times 440 - ($ - $$) db 0
