#include "modelcatalog/validate.h"

namespace quelt::modelcatalog {

// The gateway's catalogue document as a JSON Schema: every type, required key, enumeration,
// fixed value and bound of the document that is not left to the typed model checks, with no
// object taking keys it does not list.
const std::string_view kResponseSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["object", "schema_version", "config_version", "data"],
  "additionalProperties": false,
  "properties": {
    "object": {"const": "list"},
    "schema_version": {"type": "integer", "const": 2},
    "config_version": {"type": "string"},
    "data": {"type": "array", "items": {"$ref": "#/$defs/model"}}
  },
  "$defs": {
    "localized": {
      "type": "object",
      "required": ["zh", "en"],
      "additionalProperties": false,
      "properties": {
        "zh": {"type": "string", "maxLength": 4000},
        "en": {"type": "string", "maxLength": 4000}
      }
    },
    "pointer": {"type": "string"},
    "model": {
      "type": "object",
      "required": ["id", "display_name", "sort_order", "updated_at", "config_version",
                   "rate_badge", "context_window", "input_modalities", "output_modalities",
                   "protocol", "request_schema", "defaults", "reasoning", "capabilities",
                   "summary"],
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string"},
        "display_name": {"type": "string"},
        "sort_order": {"type": "integer"},
        "updated_at": {"type": "integer"},
        "config_version": {"type": "string"},
        "rate_badge": {"type": ["string", "null"]},
        "pricing": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/pricing"}]},
        "context_window": {"type": "integer", "exclusiveMinimum": 0, "maximum": 100000000},
        "input_modalities": {
          "type": "array", "minItems": 1,
          "items": {"enum": ["text", "image", "video", "file", "audio"]}
        },
        "output_modalities": {
          "type": "array", "minItems": 1,
          "items": {"enum": ["text", "image", "audio"]}
        },
        "protocol": {"$ref": "#/$defs/protocol"},
        "request_schema": {"type": "object"},
        "default_policy": {"const": "omit"},
        "defaults": {"type": "array", "maxItems": 50, "items": {"$ref": "#/$defs/rule"}},
        "reasoning": {"$ref": "#/$defs/reasoning"},
        "capabilities": {"$ref": "#/$defs/capabilities"},
        "summary": {"$ref": "#/$defs/localized"},
        "parameter_notes": {
          "type": "object",
          "additionalProperties": {"$ref": "#/$defs/localized"}
        }
      }
    },
    "pricing": {
      "type": "object",
      "required": ["currency", "unit"],
      "additionalProperties": false,
      "properties": {
        "currency": {"const": "CNY"},
        "unit": {"const": "per_million_tokens"},
        "mode": {"const": "standard"},
        "input": {"type": ["number", "null"]},
        "output": {"type": ["number", "null"]},
        "cached_input": {"type": ["number", "null"]}
      }
    },
    "protocol": {
      "type": "object",
      "required": ["type", "method", "path", "authentication"],
      "additionalProperties": false,
      "properties": {
        "type": {"enum": ["openai_chat_completions", "openai_responses", "anthropic_messages"]},
        "method": {"const": "POST"},
        "path": {"type": "string"},
        "authentication": {"enum": ["bearer", "x-api-key"]},
        "headers": {
          "type": "object",
          "additionalProperties": false,
          "properties": {"anthropic-version": {"const": "2023-06-01"}}
        }
      },
      "allOf": [
        {
          "if": {"properties": {"type": {"const": "openai_chat_completions"}}},
          "then": {"properties": {"path": {"const": "/v1/chat/completions"}}}
        },
        {
          "if": {"properties": {"type": {"const": "openai_responses"}}},
          "then": {"properties": {"path": {"const": "/v1/responses"}}}
        },
        {
          "if": {"properties": {"type": {"const": "anthropic_messages"}}},
          "then": {"properties": {"path": {"const": "/v1/messages"}}}
        }
      ]
    },
    "capabilities": {
      "type": "object",
      "required": ["streaming", "function_tools", "tool_argument_streaming", "history_fields"],
      "additionalProperties": false,
      "properties": {
        "streaming": {"type": "boolean"},
        "stream_format": {"const": "sse"},
        "stream_done": {"enum": ["[DONE]", "response.completed", "message_stop"]},
        "function_tools": {"type": "boolean"},
        "tool_argument_streaming": {"type": "boolean"},
        "history_fields": {
          "type": "array",
          "items": {"enum": ["reasoning_content", "encrypted_content", "tool_calls",
                             "tool_call_id", "content", "output"]}
        }
      }
    },
    "reasoning": {
      "type": "object",
      "required": ["default", "levels"],
      "additionalProperties": false,
      "properties": {
        "default": {"type": "string"},
        "levels": {
          "type": "array", "minItems": 1, "maxItems": 16,
          "items": {"$ref": "#/$defs/level"}
        }
      }
    },
    "level": {
      "type": "object",
      "required": ["id", "label", "set", "omit"],
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string", "pattern": "^[a-z][a-z0-9_]*$", "maxLength": 32},
        "label": {"$ref": "#/$defs/localized"},
        "set": {"type": "object"},
        "omit": {"type": "array", "items": {"$ref": "#/$defs/pointer"}}
      }
    },
    "rule": {
      "type": "object",
      "required": ["path", "mode"],
      "additionalProperties": false,
      "properties": {
        "path": {"$ref": "#/$defs/pointer"},
        "mode": {"enum": ["omit", "default", "fixed"]},
        "value": true
      },
      "if": {"properties": {"mode": {"enum": ["default", "fixed"]}}},
      "then": {"required": ["value"]}
    }
  }
})json";

}  // namespace quelt::modelcatalog
