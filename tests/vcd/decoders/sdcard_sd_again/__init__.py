##
## The stock sdcard_sd decoder, unchanged but for two handlers it lacks: a CMD55 that follows
## a CMD55 (it looks for an ACMD55 handler) and a CMD41 not after a CMD55 (it looks for a
## CMD41 handler), where it stops with an AttributeError. Both take the stock decoder's own
## handling of the same tokens; nothing else is touched.
##
'''
The SD card (SD mode) decoder of libsigrokdecode, going on after two CMD55 in a row.
'''
import importlib.util
import os

_pd = os.path.join(os.environ.get('SIGROKDECODE_STOCK', '/usr/share/libsigrokdecode/decoders'),
                   'sdcard_sd', 'pd.py')
_spec = importlib.util.spec_from_file_location('stock_sdcard_sd_pd', _pd)
_stock = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_stock)


class Decoder(_stock.Decoder):
    id = 'sdcard_sd_again'
    name = 'SD card (SD mode), again'
    longname = 'Secure Digital card (SD mode), going on after two CMD55 in a row'

    def handle_acmd55(self):
        self.is_acmd = False  # a second CMD55 is a CMD55 again
        self.handle_cmd55()

    def handle_cmd41(self):
        self.handle_cmd999()
