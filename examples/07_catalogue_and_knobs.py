"""The package exception with its coded texts, and the process-wide pruning parameters."""
from quenfold.faultbook import QuenfoldError, error_codes
from quenfold.sieveknobs import SieveKnobs

print(f"{len(error_codes)} coded messages, for example PT_GMI_006:")
try:
    raise QuenfoldError("PT_GMI_006", error_codes["PT_GMI_006"])
except QuenfoldError as error:
    print("  caught:", error)

knobs = SieveKnobs.get_instance()
knobs.set_sieveknobs(16, mac_group=4, peak_search="L2")
print("pruning parameters: block_size={}, mac_group={}, peak_search={}".format(
    knobs.get_block_size(), knobs.get_mac_group(), knobs.get_peak_search()))
assert SieveKnobs.get_instance() is knobs
