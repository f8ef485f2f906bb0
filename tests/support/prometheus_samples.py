"""Reads the Prometheus text format on stdin with prometheus_client's parser and prints
its families' types and every sample as one JSON object: {"types": {family: type},
"samples": {'name{label="value",...}': value}} with the labels sorted by name."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

types = {}
samples = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    types[family.name] = family.type
    for sample in family.samples:
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
        samples[f"{sample.name}{{{labels}}}"] = sample.value
json.dump({"types": types, "samples": samples}, sys.stdout)
