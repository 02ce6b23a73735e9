SELECT g.goods_id AS sourceCatalogItemId,
       g.goods_code AS sourceGoodsCode,
       g.goods_name AS goodsName,
       g.scope_name AS scopeCode,
       g.maker_code AS manufacturerCode,
       m.maker_name AS manufacturer,
       g.barcode AS barcode,
       g.insurance_code AS medicalInsuranceCode,
       g.spec AS spec,
       g.unit AS unit,
       g.approval_no AS approvalNo,
       g.status AS status,
       g.updated_at AS sourceUpdatedAt
FROM goods g
JOIN maker m ON m.maker_code = g.maker_code
