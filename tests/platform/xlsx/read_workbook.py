# Reads a workbook with openpyxl and prints its sheet names and cells as JSON on stdout, for the tests.
import datetime
import json
import sys

import openpyxl


def plain(value):
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    return value


book = openpyxl.load_workbook(sys.argv[1])
sheet = book.worksheets[0]
cells = {}
# Only the cells the file holds (walking every row and column up to the last cell could mean billions).
for (row, col), cell in sorted(sheet._cells.items()):
    if cell.value is None:
        continue
    cells[cell.coordinate] = {
        "type": cell.data_type,
        "format": cell.number_format,
        "is_date": cell.is_date,
        "value": plain(cell.value),
    }
json.dump({"sheets": book.sheetnames, "cells": cells}, sys.stdout)
