/* call_in for the processor and ABI the compiler targets, chosen from its
 * predefined macros, so every flag that changes the ABI (-m32, -mabi=,
 * -msoft-float, ...) also chooses and marks the assembly. To add a
 * processor, write call_in_<cpu>_<abi>_elf_gas.S and name it here. */
#if defined(__x86_64__) && !defined(__ILP32__)
#include "call_in_x86_64_sysv_elf_gas.S"
#elif defined(__i386__)
#include "call_in_i386_sysv_elf_gas.S"
#elif defined(__aarch64__) && !defined(__ILP32__)
#include "call_in_arm64_aapcs_elf_gas.S"
#elif defined(__arm__) && defined(__ARM_ARCH_ISA_ARM)
#include "call_in_arm_aapcs_elf_gas.S"
#elif defined(__mips__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
#include "call_in_mips32_o32_elf_gas.S"
#elif defined(__mips__) && defined(_ABI64) && _MIPS_SIM == _ABI64
#include "call_in_mips64_n64_elf_gas.S"
#elif defined(__riscv) && __riscv_xlen == 64
#include "call_in_riscv64_lp64_elf_gas.S"
#else
#error "fiberloop has no call_in for this processor and ABI: add arch/call_in_<cpu>_<abi>_elf_gas.S and name it in arch/call_in.S"
#endif
